# 32-bit ARM without hardware floating point in the ABI (ARMv5TE and later),
# Debian's armel: the package for ARMv6 boards (Raspberry Pi Zero and 1, the
# first Pi OS 32-bit generation) that armhf's ARMv7 code cannot run on. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armel.cmake ...
# Its libraries come from a root of their own (scripts/setup_sysroot.sh armel),
# not from multiarch: Debian's security archive builds no armel libc, so
# libc6:armel cannot match the host's libc6 version. Tests run under qemu-user
# emulating an ARM1176 (the Pi Zero's core), so an instruction that ARMv6
# lacks fails the suite instead of a user's board.
set(TW_TRIPLE arm-linux-gnueabi)
set(TW_PROCESSOR armel)
set(TW_QEMU qemu-arm-static)
set(TW_QEMU_CPU arm1176)
if(NOT TW_SYSROOT)
  set(TW_SYSROOT /var/cache/tarnwick-sysroot/armel)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
