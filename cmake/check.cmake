# clavimo-check: a learner's program checked against a task file. Its task reader is a library
# of its own, so the unit tests reach it without starting anything.
if(WIN32)
  # yaml-cpp is not cross-built for MinGW: the Windows build has no clavimo-check.
  return()
endif()
find_package(yaml-cpp REQUIRED)
add_library(clavimo_check_task STATIC ${PROJECT_SOURCE_DIR}/src/check/task.cpp
  ${PROJECT_SOURCE_DIR}/src/check/numbers.cpp)
target_include_directories(clavimo_check_task PUBLIC ${PROJECT_SOURCE_DIR}/src/check)
target_link_libraries(clavimo_check_task PRIVATE yaml-cpp clavimo_protocol)

find_package(PkgConfig REQUIRED)
pkg_check_modules(CHECK_SPNG REQUIRED IMPORTED_TARGET spng)
add_executable(clavimo-check ${PROJECT_SOURCE_DIR}/src/check/main.cpp
  ${PROJECT_SOURCE_DIR}/src/check/run.cpp ${PROJECT_SOURCE_DIR}/src/check/processes.cpp
  ${PROJECT_SOURCE_DIR}/src/check/control_link.cpp ${PROJECT_SOURCE_DIR}/src/check/evidence.cpp)
target_link_libraries(clavimo-check PRIVATE clavimo_check_task nlohmann_json::nlohmann_json
  PkgConfig::CHECK_SPNG Threads::Threads)
target_compile_definitions(clavimo-check PRIVATE CLAVIMO_VERSION="${PROJECT_VERSION}")
# It starts the simulator beside it.
add_dependencies(clavimo-check clavimo)

# The C program that passes examples/tasks/blink.yaml, built as a learner would build it.
add_executable(example_task_blink ${PROJECT_SOURCE_DIR}/examples/tasks/blink_pass.c)
