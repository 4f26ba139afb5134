#!/usr/bin/env bash
# Sets up, builds and runs every test; ends non-zero on any failure.
#   1. The release build (g++) with the whole suite, the UI's tests included.
#   2. A second build with clang under ASan+UBSan, its lock annotations checked
#      (-Wthread-safety) and every warning an error: the whole suite again (browser tests aside), then each
#      fuzz target for FUZZ_SECONDS (30) on its corpus.
# TEST_STAGES=release runs the first stage alone (a quicker loop while developing).
# TEST_JOBS caps the tests run at once and the compile jobs (default: every
# processor), on a machine shared with others.
# The test builds carry line tables only (-g is a third of the compile time), so
# the whole command fits in 30 minutes on 2 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${TEST_JOBS:-$(nproc)}
build_jobs=()
[ -n "${TEST_JOBS:-}" ] && build_jobs=(-j"$TEST_JOBS")

# A test that fails once fails the run: a second run that passes would hide a
# race in a threaded relay. The only exceptions are named here, one line each,
# "ctest name|why it may fail once with the program sound"; each of their
# retries is printed in the summary.
retry_allowed=(
  # These two measure what the poll before blocking does on real CPUs, with
  # the loop and its peer pinned; they run alone (tests/serial_tests.cmake),
  # but any other process that lands on the pinned CPU of a shared machine
  # starves one side and the figures miss (seen under other builds' load).
  "LoopPollInLoop.PingPongAcrossTwoCpusKeepsPolling|a process outside the test on its pinned CPU starves the loop or its peer"
  "LoopPollInLoop.ALoopSharingItsCpuWithItsPeerStopsPolling|a process outside the test on its pinned CPU keeps the loop from polling at all"
)

retries=()
retry_reason() {
  local entry
  for entry in "${retry_allowed[@]}"; do
    if [ "${entry%%|*}" = "$1" ]; then
      printf '%s\n' "${entry#*|}"
      return 0
    fi
  done
  return 1
}

# run_suite DIR CTEST_ARGS...: the suite in DIR; a failed test that is listed
# above runs once more, any other failure ends the run.
run_suite() {
  local dir=$1
  shift
  local failedLog=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failedLog"
  if ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"; then
    return 0
  fi
  local failed=() unlisted=() name reason
  [ -f "$failedLog" ] && mapfile -t failed < <(sed 's/^[0-9]*://' "$failedLog")
  if ((${#failed[@]} == 0)); then
    echo "ctest failed in $dir without naming a failed test"
    return 1
  fi
  for name in "${failed[@]}"; do
    retry_reason "$name" >/dev/null || unlisted+=("$name")
  done
  if ((${#unlisted[@]})); then
    printf 'failed, and not one that may be retried: %s\n' "${unlisted[@]}"
    return 1
  fi
  for name in "${failed[@]}"; do
    reason=$(retry_reason "$name")
    retries+=("retried: $name ($reason)")
    echo "retried: $name ($reason)"
    # The name as a regular expression that matches it alone.
    ctest --test-dir "$dir" --output-on-failure "$@" \
      -R "^$(printf '%s' "$name" | sed 's/[][\.*^$+?(){}|]/\\&/g')\$" || return 1
  done
}

summary() {
  if ((${#retries[@]})); then
    printf '%s\n' "${retries[@]}"
  else
    echo "no test was retried"
  fi
}
trap summary EXIT

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DTARNWICK_TESTS=ON >/dev/null
ninja -C build "${build_jobs[@]}"
bash scripts/check_layers.sh
run_suite build --timeout 300

[ "${TEST_STAGES:-all}" = release ] && exit 0

echo "== sanitizers: clang, ASan+UBSan, lock annotations, -Werror"
FUZZ_WITH_TESTS=ON bash scripts/fuzz.sh --configure-only
ninja -C build-fuzz "${build_jobs[@]}"
# Reports go to stderr (no log_path): a daemon that has run out of descriptors
# can still write there, where it could not open a log file.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions="$PWD/scripts/lsan.supp" \
  run_suite build-fuzz --timeout 600 -E '^ui_'

echo "== fuzz smoke runs"
# 30 s a target: thirteen targets, two at a time, keep the whole command
# within half an hour on two cores; scripts/fuzz.sh alone runs a minute each.
FUZZ_SECONDS=${FUZZ_SECONDS:-30} FUZZ_WITH_TESTS=ON bash scripts/fuzz.sh
