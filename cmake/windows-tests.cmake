# Tests of the Windows build, run under Wine (the toolchain file makes wine64 the emulator).
# Included by tests/CMakeLists.txt in a MinGW build, which registers the tests.
#
# MinGW has no GoogleTest package: it is built from the sources Debian's googletest package
# ships. Tests are listed when ctest runs (PRE_TEST), so that building starts no Wine.
set(clavimo_googletest_source /usr/src/googletest CACHE PATH "GoogleTest sources to build for MinGW")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # it uses Win32 threads itself
add_subdirectory(${clavimo_googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
set(clavimo_discovery DISCOVERY_MODE PRE_TEST)
find_package(Python3 REQUIRED COMPONENTS Interpreter)  # the ZIP's test

# The Wine end-to-end test is a Linux program (tests/wine_e2e_test.cpp): a Linux build makes
# it, and its tests/ folder is given here (scripts/test-windows.sh does).
set(CLAVIMO_HOST_TESTS "" CACHE PATH "tests/ folder of a Linux build, for the Wine end-to-end test")
