# 32-bit ARM without hardware floating point in the ABI (ARMv5TE and later),
# Debian's armel: the package for ARMv6 boards (Raspberry Pi Zero and 1, the
# first Pi OS 32-bit generation) that armhf's ARMv7 code cannot run on. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armel.cmake ...
# Tests run under qemu-user emulating an ARM1176 (the Pi Zero's core), so an
# instruction that ARMv6 lacks fails the suite instead of a user's board.
set(TW_TRIPLE arm-linux-gnueabi)
set(TW_PROCESSOR armel)
set(TW_QEMU qemu-arm-static)
set(TW_QEMU_CPU arm1176)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
