#!/usr/bin/env bash
# Sets up, builds and runs the daemon on its defaults, with its settings kept
# in ./tarnwick.json (created on first start). Extra arguments go to the daemon
# (options, then rule strings).
# The first run creates that file with the admin account "admin" and a random
# password, written to tarnwick-admin-password beside it (owner only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DTARNWICK_TESTS=OFF
conf=${TARNWICK_CONFIG:-$PWD/tarnwick.json}
if [ ! -e "$conf" ]; then
  # -initadmin never writes over a file; one left by settings that are gone
  # opens nothing.
  rm -f "$(dirname "$conf")/tarnwick-admin-password"
  ./build/tarnwick -c "$conf" -initadmin "$(dirname "$conf")/tarnwick-admin-password" "$@"
fi
exec ./build/tarnwick -c "$conf" "$@"
