# 32-bit ARM (ARMv7, hard float), Debian's armhf. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake ...
set(TW_TRIPLE arm-linux-gnueabihf)
set(TW_PROCESSOR arm)
set(TW_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
