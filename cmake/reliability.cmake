# Fuzzing, soak and fault tests.
# Included from the top level after the tests block, so enable_testing() has run if tests are on.
set(reliability_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(reliability_tests ${reliability_root}/tests)

if(CLAVIMO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(X11)

  # Thousands of serving cycles on port 9999; with X, also a shorter run of the real program.
  add_executable(soak_test ${reliability_tests}/soak_test.cpp)
  target_link_libraries(soak_test PRIVATE clavimo_net loopback GTest::gtest_main)
  if(X11_FOUND)
    target_link_libraries(soak_test PRIVATE xscreen)
    target_compile_definitions(soak_test PRIVATE CLAVIMO_BIN="$<TARGET_FILE:clavimo>")
    add_dependencies(soak_test clavimo)
  endif()
  gtest_discover_tests(soak_test DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS soak RESOURCE_LOCK port9999 TIMEOUT 300)

  # Misbehaving clients, a port held by someone else and a close request against the real
  # program in the display the test runner provides.
  if(X11_FOUND)
    add_executable(faults_test ${reliability_tests}/faults_test.cpp)
    target_link_libraries(faults_test PRIVATE xscreen loopback GTest::gtest_main)
    target_compile_definitions(faults_test PRIVATE CLAVIMO_BIN="$<TARGET_FILE:clavimo>")
    add_dependencies(faults_test clavimo)
    gtest_discover_tests(faults_test DISCOVERY_TIMEOUT 30
      PROPERTIES LABELS faults RESOURCE_LOCK port9999 TIMEOUT 120)
  endif()
endif()

# The byte path under libFuzzer. Needs clang: configure this build with CXX=clang++ (see
# scripts/fuzz.sh). The target compiles the device and drawing sources itself, so that they
# carry the fuzzer's instrumentation without changing any other target: the devices in full,
# the drawing layer without comparison tracing (its coordinate arithmetic would only slow the
# fuzzer down), and the harness's own checks not at all.
option(CLAVIMO_FUZZ "Build the libFuzzer target fuzz_byte_path (needs clang)" OFF)
if(CLAVIMO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CLAVIMO_FUZZ needs clang: configure with CXX=clang++")
  endif()
  set(fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  get_target_property(fuzz_device_sources clavimo_devices SOURCES)
  get_target_property(fuzz_net_sources clavimo_net SOURCES)
  list(APPEND fuzz_device_sources ${fuzz_net_sources})
  get_target_property(fuzz_gfx_sources clavimo_gfx SOURCES)
  list(TRANSFORM fuzz_device_sources PREPEND ${reliability_root}/)
  list(TRANSFORM fuzz_gfx_sources PREPEND ${reliability_root}/)
  add_library(fuzz_devices OBJECT ${fuzz_device_sources})
  target_compile_options(fuzz_devices PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer-no-link)
  add_library(fuzz_gfx OBJECT ${fuzz_gfx_sources})
  target_compile_options(fuzz_gfx PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer-no-link
    -fno-sanitize-coverage=trace-cmp)
  foreach(part fuzz_devices fuzz_gfx)
    target_include_directories(${part} PRIVATE ${reliability_root}/src/devices
      ${reliability_root}/src/gfx ${reliability_root}/src/net ${reliability_root}/src/protocol)
  endforeach()
  add_executable(fuzz_byte_path ${reliability_tests}/fuzz_byte_path.cpp
    $<TARGET_OBJECTS:fuzz_devices> $<TARGET_OBJECTS:fuzz_gfx>)
  target_include_directories(fuzz_byte_path PRIVATE ${reliability_root}/src/devices
    ${reliability_root}/src/gfx ${reliability_root}/src/net ${reliability_root}/src/protocol)
  target_compile_options(fuzz_byte_path PRIVATE ${fuzz_sanitizers})
  target_link_options(fuzz_byte_path PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer)
  target_link_libraries(fuzz_byte_path PRIVATE Threads::Threads)
  if(CLAVIMO_TESTS)
    # Replays the stored corpus once: a quick check that the target builds and holds.
    add_test(NAME fuzz_corpus_replay
      COMMAND fuzz_byte_path -runs=0 ${reliability_tests}/fuzz_corpus)
    set_tests_properties(fuzz_corpus_replay PROPERTIES LABELS fuzz TIMEOUT 120)
  endif()
endif()
