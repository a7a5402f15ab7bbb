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
target_link_libraries(clavimo_check_task PRIVATE yaml-cpp)
