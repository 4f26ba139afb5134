#!/usr/bin/env bash
# Builds the armhf and arm64 trees (build-armhf/, build-arm64/) with their
# tests and runs every suite under qemu-user, as CI's native scripts/test.sh
# does for amd64. Arguments: the architectures (default: armhf arm64; armel,
# which runs on an emulated ARMv6 core, on request).
# Installs what it needs first (scripts/setup_cross.sh). JOBS sets the build
# and test parallelism (default: the processor count). A test that qemu-user
# cannot host (a program that re-executes itself) reports itself as skipped
# with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
arches=("$@")
((${#arches[@]})) || arches=(armhf arm64)
bash scripts/setup_cross.sh "${arches[@]}"
jobs=${JOBS:-$(nproc)}
status=0
for arch in "${arches[@]}"; do
  echo "cross_test: $arch"
  cmake -S . -B "build-$arch" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DTARNWICK_TESTS=ON >/dev/null
  ninja -C "build-$arch" -j"$jobs"
  ctest --test-dir "build-$arch" --output-on-failure -j"$jobs" --timeout 300 || status=1
done
exit $status
