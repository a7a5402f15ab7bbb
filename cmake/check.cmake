# clavimo-check: a learner's program checked against a task file. Its task reader is a library
# of its own, so the unit tests reach it without starting anything.
# The Windows build takes yaml-cpp cross-built from Debian's source package.
find_package(yaml-cpp REQUIRED)
add_library(clavimo_check_task STATIC ${PROJECT_SOURCE_DIR}/src/check/task.cpp
  ${PROJECT_SOURCE_DIR}/src/check/numbers.cpp ${PROJECT_SOURCE_DIR}/src/check/quoting.cpp)
target_include_directories(clavimo_check_task PUBLIC ${PROJECT_SOURCE_DIR}/src/check)
target_link_libraries(clavimo_check_task PRIVATE yaml-cpp clavimo_protocol)

add_executable(clavimo-check ${PROJECT_SOURCE_DIR}/src/check/main.cpp
  ${PROJECT_SOURCE_DIR}/src/check/run.cpp ${PROJECT_SOURCE_DIR}/src/check/processes.cpp
  ${PROJECT_SOURCE_DIR}/src/check/control_link.cpp ${PROJECT_SOURCE_DIR}/src/check/evidence.cpp)
target_link_libraries(clavimo-check PRIVATE clavimo_check_task nlohmann_json::nlohmann_json
  Threads::Threads)
# The system's part: Job Objects and stb's PNG reader on Windows (the stb-header folder of
# CMakeLists.txt), namespaces and libspng on Linux.
if(WIN32)
  file(CREATE_LINK /usr/include/stb/stb_image.h ${CMAKE_BINARY_DIR}/stb-header/stb_image.h
    SYMBOLIC)
  target_sources(clavimo-check PRIVATE ${PROJECT_SOURCE_DIR}/src/check/processes_win.cpp
    ${PROJECT_SOURCE_DIR}/src/check/picture_stb.cpp ${clavimo_manifest_rc})
  target_include_directories(clavimo-check SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/stb-header)
  target_link_libraries(clavimo-check PRIVATE ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CHECK_SPNG REQUIRED IMPORTED_TARGET spng)
  target_sources(clavimo-check PRIVATE ${PROJECT_SOURCE_DIR}/src/check/processes_posix.cpp
    ${PROJECT_SOURCE_DIR}/src/check/picture_spng.cpp)
  target_link_libraries(clavimo-check PRIVATE PkgConfig::CHECK_SPNG)
endif()
target_compile_definitions(clavimo-check PRIVATE CLAVIMO_VERSION="${PROJECT_VERSION}")
# It starts the simulator beside it.
add_dependencies(clavimo-check clavimo)

# The C programs of examples/tasks/, built as a learner would build them: on Linux the one
# that passes blink.yaml (the others' Python forms serve there), on Windows, which has no
# Python, each task's passing and failing one, for the checks under Wine.
if(WIN32)
  foreach(task floor2 blink third_to_first)
    foreach(kind pass fail)
      add_executable(example_task_${task}_${kind}
        ${PROJECT_SOURCE_DIR}/examples/tasks/${task}_${kind}.c)
      target_link_libraries(example_task_${task}_${kind} PRIVATE ws2_32)
    endforeach()
  endforeach()
else()
  add_executable(example_task_blink ${PROJECT_SOURCE_DIR}/examples/tasks/blink_pass.c)
endif()
