# The byte path under libFuzzer (CLAVIMO_FUZZ=ON; scripts/fuzz.sh runs it). Needs clang. The
# target compiles the device and drawing sources itself, so that they carry the fuzzer's
# instrumentation without changing any other target: the devices in full, the drawing layer
# without comparison tracing (its coordinate arithmetic would only slow the fuzzer down), and
# the harness's own checks not at all. tests/CMakeLists.txt registers the corpus replay.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CLAVIMO_FUZZ needs clang: configure with CXX=clang++")
endif()
set(fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
get_target_property(fuzz_device_sources clavimo_devices SOURCES)
get_target_property(fuzz_net_sources clavimo_net SOURCES)
list(APPEND fuzz_device_sources ${fuzz_net_sources})
get_target_property(fuzz_gfx_sources clavimo_gfx SOURCES)
# The observer is fed by the serving cycle but off unless asked for: no comparison tracing.
get_target_property(fuzz_observe_sources clavimo_observe SOURCES)
list(APPEND fuzz_gfx_sources ${fuzz_observe_sources})
list(TRANSFORM fuzz_device_sources PREPEND ${PROJECT_SOURCE_DIR}/)
list(TRANSFORM fuzz_gfx_sources PREPEND ${PROJECT_SOURCE_DIR}/)
set(fuzz_includes ${PROJECT_SOURCE_DIR}/src/devices ${PROJECT_SOURCE_DIR}/src/gfx
    ${PROJECT_SOURCE_DIR}/src/net ${PROJECT_SOURCE_DIR}/src/protocol
    ${PROJECT_SOURCE_DIR}/src/observe ${PROJECT_SOURCE_DIR}/src/diag)

add_library(fuzz_devices OBJECT ${fuzz_device_sources})
target_compile_options(fuzz_devices PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer-no-link)
add_library(fuzz_gfx OBJECT ${fuzz_gfx_sources})
target_compile_options(fuzz_gfx PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer-no-link
  -fno-sanitize-coverage=trace-cmp)
add_executable(fuzz_byte_path ${PROJECT_SOURCE_DIR}/tests/fuzz_byte_path.cpp
  $<TARGET_OBJECTS:fuzz_devices> $<TARGET_OBJECTS:fuzz_gfx>)
foreach(part fuzz_devices fuzz_gfx fuzz_byte_path)
  target_include_directories(${part} PRIVATE ${fuzz_includes})
  target_link_libraries(${part} PRIVATE nlohmann_json::nlohmann_json)
endforeach()
target_compile_options(fuzz_byte_path PRIVATE ${fuzz_sanitizers})
target_link_options(fuzz_byte_path PRIVATE ${fuzz_sanitizers} -fsanitize=fuzzer)
target_link_libraries(fuzz_byte_path PRIVATE clavimo_diag Threads::Threads)
