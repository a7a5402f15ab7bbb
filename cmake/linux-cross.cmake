# Cross-compiles for another processor with a Debian cross compiler; included by the toolchain
# files cross-aarch64.cmake and cross-i686.cmake, which name the triple and the emulator:
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross-aarch64.cmake -DCLAVIMO_WINDOW=OFF
# No library of the target is installed, so the window is left out and the programs are
# linked statically: they run under qemu-user with nothing else of the target's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${clavimo_cross_processor})

set(CMAKE_C_COMPILER ${clavimo_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${clavimo_cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${clavimo_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(CLAVIMO_QEMU ${clavimo_cross_qemu})
if(CLAVIMO_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CLAVIMO_QEMU})
endif()
