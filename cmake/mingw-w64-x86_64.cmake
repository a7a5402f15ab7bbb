# Cross-compiles the Windows executables on Debian with MinGW-w64 (scripts/build-windows.sh):
#   scripts/build-mingw-libs.sh build-windows/mingw-libs
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Only the posix thread model of MinGW-w64 has std::thread and std::mutex. The executables
# are linked statically: Windows (and Wine) have none of the MinGW runtime libraries, and an
# executable that needs them dies at start without a word.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# The libraries cross-built from Debian's sources (scripts/build-mingw-libs.sh), found there
# and in MinGW's own folder only, never in the host's /usr.
set(CLAVIMO_MINGW_LIBS ${CMAKE_BINARY_DIR}/mingw-libs CACHE PATH
  "prefix of the cross-built yaml-cpp and giflib (scripts/build-mingw-libs.sh PREFIX)")
set(CMAKE_FIND_ROOT_PATH ${CLAVIMO_MINGW_LIBS} /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Tests run under Wine. The wine64 loader is not on PATH in Debian (the `wine` wrapper wants
# the 32-bit half as well), so it is taken from the wine64 package's folder.
find_program(CLAVIMO_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(CLAVIMO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CLAVIMO_WINE64})
endif()
