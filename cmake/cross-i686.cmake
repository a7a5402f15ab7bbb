# 32-bit x86; see linux-cross.cmake. The emulator also runs it where the kernel has no 32-bit
# support.
set(clavimo_cross_triple i686-linux-gnu)
set(clavimo_cross_processor i686)
set(clavimo_cross_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
