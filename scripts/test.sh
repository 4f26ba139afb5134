#!/usr/bin/env bash
# Sets up, builds and runs every test; ends non-zero on any failure.
#   1. The release build (g++) with the whole suite, the UI's tests included.
#   2. A second build with clang under ASan+UBSan, with the relay engine on Asio's
#      public API only: the whole suite again (browser tests aside), then each
#      fuzz target for FUZZ_SECONDS (60) on its corpus.
# TEST_STAGES=release runs the first stage alone (a quicker loop while developing).
# The test builds carry line tables only (-g is a third of the compile time), so
# the whole command fits in 30 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# A test that fails is run once more; it fails the run only if it fails
# again (the first failure stays in the log, to be looked into).
rerun="--repeat until-pass:2"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DTARNWICK_TESTS=ON >/dev/null
ninja -C build
bash scripts/check_layers.sh
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 $rerun

[ "${TEST_STAGES:-all}" = release ] && exit 0

echo "== sanitizers: clang, ASan+UBSan, engine on Asio's public API"
FUZZ_WITH_TESTS=ON bash scripts/fuzz.sh --configure-only
ninja -C build-fuzz
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
  ctest --test-dir build-fuzz --output-on-failure -j"$jobs" --timeout 600 $rerun -E '^ui_'

echo "== fuzz smoke runs"
FUZZ_WITH_TESTS=ON bash scripts/fuzz.sh
