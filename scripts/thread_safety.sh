#!/usr/bin/env bash
# The clang job: builds the libraries into build-tsa/ with -Wthread-safety,
# which fails on a GUARDED_BY field touched without its lock.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=clang++ CC=clang cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARNWICK_THREAD_SAFETY=ON -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF >/dev/null
ninja -C build-tsa -j"${JOBS:-6}" tarnwick
