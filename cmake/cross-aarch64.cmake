# 64-bit ARM (a Raspberry Pi 3 or later with a 64-bit system); see linux-cross.cmake.
set(clavimo_cross_triple aarch64-linux-gnu)
set(clavimo_cross_processor aarch64)
set(clavimo_cross_qemu qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
