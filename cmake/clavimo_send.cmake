# clavimo-send, the command-line client: its argument parsing is a library of its own, so the
# unit tests reach it without a connection.
add_library(clavimo_send_args STATIC ${PROJECT_SOURCE_DIR}/src/client/send_args.cpp
  ${PROJECT_SOURCE_DIR}/src/client/replay.cpp)
target_include_directories(clavimo_send_args PUBLIC ${PROJECT_SOURCE_DIR}/src/client)
target_link_libraries(clavimo_send_args PUBLIC clavimo_protocol)

add_executable(clavimo-send ${PROJECT_SOURCE_DIR}/src/client/clavimo_send.cpp ${clavimo_manifest_rc})
target_link_libraries(clavimo-send PRIVATE clavimo_send_args)
target_compile_definitions(clavimo-send PRIVATE CLAVIMO_VERSION="${PROJECT_VERSION}")
if(WIN32)
  target_link_libraries(clavimo-send PRIVATE ws2_32)
endif()
