# The Windows ZIP (cpack -G ZIP in the MinGW build directory; scripts/build-windows.sh makes
# it): the programs, the README with what it links to, and the examples, in one folder to
# unpack anywhere.
install(TARGETS clavimo clavimo-send clavimo-check RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
# And a copy with CRLF line ends, which Notepad before Windows 10 1809 needs to show lines.
file(READ ${PROJECT_SOURCE_DIR}/README.md clavimo_readme)
string(REPLACE "\n" "\r\n" clavimo_readme "${clavimo_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${clavimo_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
# What the README links to: the screenshot and the pages for each audience.
file(GLOB clavimo_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/screenshot.png ${clavimo_doc_pages} DESTINATION docs)
# The waveform viewer's save file that docs/recording.md names.
install(FILES ${PROJECT_SOURCE_DIR}/docs/clavimo.gtkw DESTINATION docs)
install(FILES ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.c
  ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.py ${PROJECT_SOURCE_DIR}/examples/control_client.py
  DESTINATION examples)
# The example tasks with their learners' programs, for clavimo-check.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/tasks DESTINATION examples)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME clavimo)
set(CPACK_PACKAGE_VENDOR Clavimo)
set(CPACK_SYSTEM_NAME windows-x86_64)
set(CPACK_STRIP_FILES ON)
include(CPack)
