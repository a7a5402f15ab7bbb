# Tests of the Windows build, run under Wine (the toolchain file makes wine64 the emulator).
# Included by tests/CMakeLists.txt in a MinGW build, which registers the tests.
#
# MinGW has no GoogleTest package: it is built from Debian's sources (googletest-source.cmake).
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # it uses Win32 threads itself
include(${PROJECT_SOURCE_DIR}/cmake/googletest-source.cmake)
find_package(Python3 REQUIRED COMPONENTS Interpreter)  # the ZIP's test

# The Wine end-to-end test is a Linux program (tests/wine_e2e_test.cpp): a Linux build makes
# it, and its tests/ folder is given here (scripts/test-windows.sh does).
set(CLAVIMO_HOST_TESTS "" CACHE PATH "tests/ folder of a Linux build, for the Wine end-to-end test")
