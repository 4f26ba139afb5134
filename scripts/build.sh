#!/usr/bin/env bash
# Sets up (packages), configures and builds into build/. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Build information the daemon logs and reports; defaults when not in a checkout.
info=()
if commit=$(git rev-parse --short HEAD 2>/dev/null); then
  info+=(-DTARNWICK_COMMIT="$commit" -DTARNWICK_BUILD_DATE="$(git log -1 --format=%cI HEAD)")
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${info[@]}" "$@" >/dev/null
ninja -C build
