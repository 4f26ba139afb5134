#!/usr/bin/env bash
# Sets up, builds and runs the daemon on its defaults, with its settings kept
# in ./tarnwick.json (created on first start). Extra arguments go to the daemon
# (options, then rule strings).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh -DTARNWICK_TESTS=OFF
exec ./build/tarnwick -c "${TARNWICK_CONFIG:-$PWD/tarnwick.json}" "$@"
