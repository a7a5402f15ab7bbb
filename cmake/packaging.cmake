# Installation (cmake --install) and the Debian package (cpack -G DEB in the build directory).
include(GNUInstallDirs)

install(TARGETS clavimo clavimo-send clavimo-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS clavimo_window_sdl LIBRARY DESTINATION ${clavimo_module_dir})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/clavimo.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/clavimo.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/lift_first_floor.py
  ${PROJECT_SOURCE_DIR}/examples/grade_lift.sh ${PROJECT_SOURCE_DIR}/examples/control_client.py
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The example tasks, each with a program that passes it and one that fails (the Python ones
# are run as `python3 FILE`, as docs/checking.md does).
file(GLOB clavimo_example_tasks ${PROJECT_SOURCE_DIR}/examples/tasks/*.yaml
  ${PROJECT_SOURCE_DIR}/examples/tasks/*.c ${PROJECT_SOURCE_DIR}/examples/tasks/*.py)
install(FILES ${clavimo_example_tasks} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/tasks)

# What the installed README links to: the screenshot and the pages for each audience.
file(GLOB clavimo_doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/docs/screenshot.png ${clavimo_doc_pages}
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The waveform viewer's save file that docs/recording.md names.
install(FILES ${PROJECT_SOURCE_DIR}/docs/clavimo.gtkw DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# ---- What Debian policy asks of the package: copyright, changelog, manual pages -------------
set(clavimo_package_docs)
if(NOT WIN32)
  # The newest changelog entry must be the version being packaged.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog clavimo_changelog_top LIMIT_COUNT 1)
  if(NOT clavimo_changelog_top MATCHES "^clavimo \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}")
  endif()
  find_program(HELP2MAN help2man)
  find_program(GZIP gzip REQUIRED)
  set(clavimo_doc_dir ${CMAKE_BINARY_DIR}/doc)
  file(MAKE_DIRECTORY ${clavimo_doc_dir})

  # Debian wants these compressed at the highest level, without the name and time stamp.
  add_custom_command(OUTPUT ${clavimo_doc_dir}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog ${clavimo_doc_dir}
    COMMAND ${GZIP} -9nf ${clavimo_doc_dir}/changelog
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

  # The manual pages come from the programs' own --help and --version, so they cannot drift.
  set(clavimo_man_pages)
  set(clavimo_help2man_pages clavimo clavimo-send clavimo-check)
  if(NOT HELP2MAN)
    message(STATUS "help2man not found: no manual page for ${clavimo_help2man_pages}")
    set(clavimo_help2man_pages)
  endif()
  foreach(program ${clavimo_help2man_pages})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${program}.h2m.in
      ${clavimo_doc_dir}/${program}.h2m @ONLY)
    add_custom_command(OUTPUT ${clavimo_doc_dir}/${program}.1.gz
      COMMAND ${HELP2MAN} --no-info --include ${clavimo_doc_dir}/${program}.h2m
              --output ${clavimo_doc_dir}/${program}.1 $<TARGET_FILE:${program}>
      COMMAND ${GZIP} -9nf ${clavimo_doc_dir}/${program}.1
      DEPENDS ${program} ${clavimo_doc_dir}/${program}.h2m)
    list(APPEND clavimo_man_pages ${clavimo_doc_dir}/${program}.1.gz)
  endforeach()
  set(clavimo_package_docs ${clavimo_doc_dir}/changelog.gz ${clavimo_man_pages})

  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${clavimo_doc_dir}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${clavimo_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
# Exists everywhere (empty on Windows), so the install test can name it.
add_custom_target(clavimo_package_docs ALL DEPENDS ${clavimo_package_docs})

set(CLAVIMO_PACKAGE_CONTACT "Clavimo maintainers <maintainers@clavimo.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME clavimo)
set(CPACK_PACKAGE_VENDOR Clavimo)
set(CPACK_PACKAGE_CONTACT ${CLAVIMO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "simulator of a parallel port, a GPIO header and a stepper-driven lift")
# Lines within 80 columns; CPack indents them for the control file.
set(CPACK_PACKAGE_DESCRIPTION "\
One window shows eight parallel port LEDs, a 40-pin GPIO header and a stepper
motor hoisting a lift. Your own program connects over TCP port 9999 and writes
single bytes, as it would write them to a real port.

Includes clavimo-send, a command-line client; clavimo-check, which checks a
learner's program, or a whole class's, against a task file; and example clients
in C and Python.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
