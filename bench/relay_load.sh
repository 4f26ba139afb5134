#!/usr/bin/env bash
# Load with integrity at full size through the real binary: 9,000 concurrent
# TCP connections through one rule, each moving random data both ways with
# every byte checked; 1,000 UDP clients with sequence-checked echoes; rules
# switched off and on via the admin API under load, with the daemon's
# descriptors, threads and memory back to the baseline after each round.
# The suite runs the same tests with smaller counts.
#   bench/relay_load.sh                       the defaults below
#   CONNECTIONS=2000 BYTES=1048576 bench/relay_load.sh
# Needs a descriptor limit of about 2.2 x CONNECTIONS for this shell and the
# daemon; raised here up to the hard limit (a 20,000 limit allows 9,000).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
connections=${CONNECTIONS:-9000}
need=$(( connections * 2 + 1000 ))
if (( $(ulimit -Hn) < need )); then ulimit -Hn "$need" 2>/dev/null || true; fi
ulimit -n "$(( $(ulimit -Hn) < need ? $(ulimit -Hn) : need ))"
echo "descriptor limit $(ulimit -n) for $connections connections"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TESTS=ON >/dev/null
ninja -C "$build" tarnwick e2e_test >/dev/null
TARNWICK_BINARY="$build/tarnwick" \
TARNWICK_LOAD_CONNECTIONS=$connections \
TARNWICK_LOAD_BYTES=${BYTES:-65536} \
TARNWICK_LOAD_UDP_CLIENTS=${UDP_CLIENTS:-1000} \
TARNWICK_LOAD_UDP_ROUNDS=${UDP_ROUNDS:-100} \
TARNWICK_LOAD_SWITCH_CONNECTIONS=${SWITCH_CONNECTIONS:-2000} \
TARNWICK_LOAD_SWITCH_ROUNDS=${SWITCH_ROUNDS:-10} \
  "$build"/tests/e2e_test --gtest_filter='RelayLoad.*'
