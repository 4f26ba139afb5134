# 64-bit ARM, Debian's arm64. Use with
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake ...
set(TW_TRIPLE aarch64-linux-gnu)
set(TW_PROCESSOR aarch64)
set(TW_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
