#!/usr/bin/env bash
# Prints the program's version: the one in project() of CMakeLists.txt, and in
# a git checkout "~git<commit count>.<commit>" after it, so that every later
# commit of a branch sorts above an earlier one (dpkg compares the count as a
# number) and below the release itself ("~" sorts before the end).
#   scripts/version.sh           0.2.0~git412.1a2b3c4d5e
#   scripts/version.sh --commit  1a2b3c4d5e  (or "none" outside git)
#   scripts/version.sh --date    the commit's date, 2027-01-02T19:03:07+00:00 (or "unknown")
# A shallow clone counts only the commits it has, so its versions sort low:
# package from a full clone.
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(sed -n 's/^project(tarnwick VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$base" ] || { echo "version: no project(tarnwick VERSION ...) in CMakeLists.txt" >&2; exit 1; }
commit=none count= date=unknown
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  commit=$(git rev-parse --short=10 HEAD)
  count=$(git rev-list --count HEAD)
  date=$(git log -1 --format=%cI HEAD)
fi
if [ "${1:-}" = --commit ]; then
  echo "$commit"
elif [ "${1:-}" = --date ]; then
  echo "$date"
elif [ -n "$count" ]; then
  echo "${base}~git${count}.${commit}"
else
  echo "$base"
fi
