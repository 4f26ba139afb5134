#!/usr/bin/env bash
# The soak: the release binary under mixed traffic (long TCP streams, short
# TCP connections, UDP clients coming and going, admin API polling, a rule
# switched off and on every 90 s), with its RSS, descriptors and threads
# sampled every minute. All traffic stays on loopback; every byte and datagram
# is checked.
#   bench/soak.sh                    one hour
#   SOAK_MINUTES=10 bench/soak.sh    ten minutes
# The samples go to the terminal and to bench/results/soak-<date>.txt; the
# script ends non-zero when data came back wrong or the admin API failed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
minutes=${SOAK_MINUTES:-60}
interval=${SOAK_INTERVAL:-60}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_BENCH=ON >/dev/null
ninja -C "$build" tarnwick soak_driver >/dev/null
mkdir -p bench/results
out=bench/results/soak-$(date -u +%Y%m%d-%H%M).txt
echo "soak: ${minutes} min, a sample every ${interval} s, commit $(git rev-parse --short HEAD)" | tee "$out"
TARNWICK_BINARY="$build/tarnwick" "$build"/bench/soak_driver $(( minutes * 60 )) "$interval" | tee -a "$out"
