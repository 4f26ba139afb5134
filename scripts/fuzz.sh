#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) into build-fuzz/ and runs each
# on its seed corpus for FUZZ_SECONDS (default 60). Findings are written to
# build-fuzz/findings/<target>/ and make the script end non-zero.
#   scripts/fuzz.sh                 every target, 60 s each
#   FUZZ_SECONDS=1800 scripts/fuzz.sh rule_grammar   one target, 30 minutes
#   scripts/fuzz.sh --configure-only  only configure build-fuzz/ (the test command's
#                                     sanitizer stage builds and tests in it)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? 2 : 1 ))}
# The same tree as the test command's sanitizer stage, so neither rebuilds the other's.
# -O1 with line tables: fast enough to fuzz, and a third quicker to build than -O2 -g.
# The same compile checks the lock annotations (-Wthread-safety) and fails on any
# warning, so that check costs no build of its own.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
  -DTARNWICK_FUZZ=ON -DTARNWICK_TESTS="${FUZZ_WITH_TESTS:-OFF}" -DTARNWICK_BENCH=OFF \
  -DTARNWICK_THREAD_SAFETY=ON -DTARNWICK_WERROR=ON >/dev/null
[ "${1:-}" = --configure-only ] && exit 0
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cc; do t=${f#fuzz/}; targets+=("${t%_fuzz.cc}"); done
fi
ninja -C build-fuzz "${targets[@]/%/_fuzz}"

run_one() {
  local t=$1 work=build-fuzz/corpus/$1 out=build-fuzz/findings/$1
  mkdir -p "$work" "$out"
  # The working corpus grows in build-fuzz/; the committed seeds stay as they are.
  if build-fuzz/fuzz/"$t"_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$out/" "$work" fuzz/corpus/"$t" \
       >build-fuzz/"$t".log 2>&1; then
    echo "fuzz $t: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' build-fuzz/"$t".log | grep -Eo '[0-9]+$') executions, no finding"
  else
    echo "fuzz $t: FINDING (see build-fuzz/$t.log and $out/)"
    tail -30 build-fuzz/"$t".log
    return 1
  fi
}
# Undefined behaviour is a finding too, not a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export -f run_one; export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
