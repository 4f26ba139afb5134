#!/usr/bin/env bash
# A quick lock check while developing: builds the libraries into build-tsa/ with
# -Wthread-safety, which fails on a GUARDED_BY field touched without its lock.
# The test command's clang stage compiles everything (tests and fuzz targets
# too) with the same check and -Werror.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=clang++ CC=clang cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARNWICK_THREAD_SAFETY=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
ninja -C build-tsa -j"${JOBS:-6}" tarnwick
