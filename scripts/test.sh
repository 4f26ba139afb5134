#!/usr/bin/env bash
# Sets up, builds and runs every test; ends non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DTARNWICK_TESTS=ON >/dev/null
ninja -C build
bash scripts/check_layers.sh
ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300
