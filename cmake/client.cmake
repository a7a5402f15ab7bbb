# clavimo-send, the example clients, installation and the Debian package.
# Included from the top level after the tests block, so enable_testing() has run if tests are on.
include(GNUInstallDirs)
set(clavimo_root ${CMAKE_CURRENT_LIST_DIR}/..)

add_library(clavimo_send_args STATIC ${clavimo_root}/src/client/send_args.cpp
  ${clavimo_root}/src/client/replay.cpp)
target_include_directories(clavimo_send_args PUBLIC ${clavimo_root}/src/client)
target_link_libraries(clavimo_send_args PUBLIC clavimo_protocol)

add_executable(clavimo-send ${clavimo_root}/src/client/clavimo_send.cpp)
target_link_libraries(clavimo-send PRIVATE clavimo_send_args)
target_compile_definitions(clavimo-send PRIVATE CLAVIMO_VERSION="${PROJECT_VERSION}")

# The C example is built as a learner would build it: one file, the C library only.
enable_language(C)
add_executable(example_lift_first_floor ${clavimo_root}/examples/lift_first_floor.c)

if(CLAVIMO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)

  add_executable(send_args_test ${clavimo_root}/tests/send_args_test.cpp)
  target_link_libraries(send_args_test PRIVATE clavimo_send_args GTest::gtest_main)
  gtest_discover_tests(send_args_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

  # The whole tool against a stand-in server on a free loopback port: no display, no lock.
  add_test(NAME send_standin
    COMMAND Python3::Interpreter ${clavimo_root}/tests/send_standin_test.py
            $<TARGET_FILE:clavimo-send>)
  set_tests_properties(send_standin PROPERTIES LABELS unit TIMEOUT 120)

  # The real simulator on port 9999, in the display the test runner provides.
  set(server_test ${clavimo_root}/tests/send_server_test.py
      --simulator $<TARGET_FILE:clavimo> --send $<TARGET_FILE:clavimo-send>)
  add_test(NAME send_e2e COMMAND Python3::Interpreter ${server_test} tool)
  add_test(NAME example_c_e2e
    COMMAND Python3::Interpreter ${server_test} example $<TARGET_FILE:example_lift_first_floor>)
  add_test(NAME example_python_e2e
    COMMAND Python3::Interpreter ${server_test} example
            ${Python3_EXECUTABLE} ${clavimo_root}/examples/lift_first_floor.py)
  set_tests_properties(send_e2e example_c_e2e example_python_e2e PROPERTIES
    LABELS e2e RESOURCE_LOCK port9999 TIMEOUT 180 SKIP_RETURN_CODE 77)

  add_test(NAME install_package
    COMMAND sh ${clavimo_root}/tests/install_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_package PROPERTIES LABELS install TIMEOUT 300)
endif()

# ---- Installation -------------------------------------------------------------------------
install(TARGETS clavimo clavimo-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${clavimo_root}/packaging/clavimo.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${clavimo_root}/packaging/clavimo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${clavimo_root}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${clavimo_root}/examples/lift_first_floor.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${clavimo_root}/examples/lift_first_floor.py
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# ---- Debian package: cpack -G DEB in the build directory -----------------------------------
set(CLAVIMO_PACKAGE_CONTACT "Clavimo maintainers <maintainers@clavimo.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clavimo)
set(CPACK_PACKAGE_VENDOR Clavimo)
set(CPACK_PACKAGE_CONTACT ${CLAVIMO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "simulator of a parallel port, a GPIO header and a stepper-driven lift")
set(CPACK_PACKAGE_DESCRIPTION
  "One window shows eight parallel port LEDs, a 40-pin GPIO header and a stepper motor \
hoisting a lift. Your own program connects over TCP port 9999 and writes single bytes. \
Includes clavimo-send, a command-line client, and example clients in C and Python.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
