# Installation (cmake --install) and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)

install(TARGETS clavimo clavimo-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/clavimo.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/clavimo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.py
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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
