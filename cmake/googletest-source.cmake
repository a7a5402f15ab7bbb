# GoogleTest built from the sources Debian's googletest package ships, for a build that has no
# GoogleTest package of its own: MinGW, another processor. Tests are listed when ctest runs
# (PRE_TEST), so that building starts no Wine and no emulator.
set(clavimo_googletest_source /usr/src/googletest CACHE PATH "GoogleTest sources to build here")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${clavimo_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(clavimo_discovery DISCOVERY_MODE PRE_TEST)
# Its warnings are not ours to mend: GCC 12 at -O3 finds a false -Wrestrict in it.
target_compile_options(gtest PRIVATE -Wno-error)
target_compile_options(gtest_main PRIVATE -Wno-error)
