#!/usr/bin/env bash
# The admin UI's tests, one kind per call (as ctest runs them):
#   setup  - node and packages (and the browser for e2e)
#   unit   - Vitest tables, under two time zones
#   dist   - a fresh build from the lockfile equals the committed dist/,
#            byte for byte, and stays within the size budget
#   e2e    - the real daemon (TARNWICK_BINARY) in Debian's chromium
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kind=${1:?setup, unit, dist or e2e}
if [ "$kind" = setup ]; then
  bash "$root/scripts/setup_ui.sh" --browser >/dev/null
  exit 0
fi
nodebin=$(bash "$root/scripts/setup_ui.sh" | tail -1)
export PATH="$nodebin:$PATH"
cd "$root/tarnwick-adminviews"
case "$kind" in
  unit)
    for tz in UTC America/Los_Angeles; do
      echo "== TZ=$tz"
      TZ=$tz npx vitest run
    done
    ;;
  dist)
    node scripts/check_dist.mjs "$root/build/ui-dist-check"
    ;;
  e2e)
    : "${TARNWICK_BINARY:?the daemon binary to test}"
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    set +e
    # The test files by name: Node 22 takes the arguments of --test as file
    # patterns and no longer walks a folder given there.
    node --test --test-concurrency=1 --test-reporter=tap tests/e2e/*.test.mjs 2>&1 | tee "$out"
    rc=${PIPESTATUS[0]}
    set -e
    passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$out" | tail -1)
    if [ "${passed:-0}" -eq 0 ]; then
      echo "ui e2e: no test ran" >&2
      exit 1
    fi
    exit "$rc"
    ;;
  *) echo "unknown kind $kind" >&2; exit 2 ;;
esac
