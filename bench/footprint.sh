#!/usr/bin/env bash
# Footprint of the packaged daemon per architecture: stripped binary size (UI
# embedded), package size, start-up time to the admin port answering, idle
# RSS, RSS with 10 rules, and with 1,000 idle connections over those rules.
#   bench/footprint.sh [build-pkg/debs/tarnwick_*.deb ...]   (default: all there)
# Each binary is the one inside the package, pinned to 4 CPUs (taskset -c 0-3)
# as on a 4-core board, so it runs 4 relay loops. Foreign architectures run
# under qemu-user: their start-up time is the emulator's, and their RSS
# includes the emulator's own memory (its code cache and its binary), so only
# the native figures are the daemon's own. Ports: FOOTPRINT_PORT (default
# 25400) and the 30 above it, on 127.0.0.1 only.
set -euo pipefail
cd "$(dirname "$0")/.."
debs=("$@")
((${#debs[@]})) || debs=(build-pkg/debs/tarnwick_*.deb)
native=$(dpkg --print-architecture)
base=${FOOTPRINT_PORT:-25400}
admin=$base echo_port=$((base + 20))
work=$(mktemp -d /tmp/tarnwick-footprint-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for t in echo_srv idleconn; do cc -O2 -pthread -o "$work/$t" "bench/tools/$t.c"; done
"$work/echo_srv" -t "$echo_port" -n 2 -T 1800 &
pids+=($!)

answers() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$admin/version"; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The daemon with configuration file $1 in the background; sets $daemon.
start() {
  taskset -c 0-3 "${run[@]}" -c "$1" >/dev/null 2>&1 &
  daemon=$!
}
stop() { kill "$daemon"; wait "$daemon" 2>/dev/null || true; }
wait_answer() {
  for _ in $(seq 1 2000); do answers && return 0; sleep 0.005; done
  echo "footprint: admin port never answered" >&2
  return 1
}

rules_conf() { # ten TCP rules 127.0.0.1:base+1..10 to the echo server
  local entries="" i
  for i in $(seq 1 10); do
    entries+="${entries:+,}{\"Name\":\"r$i\",\"Configurestr\":\"tcp@127.0.0.1:$((base + i))to127.0.0.1:$echo_port\","
    entries+="\"Enable\":true,\"Options\":{\"SingleProxyMaxConnections\":1000}}"
  done
  echo "{\"BaseConfigure\":{\"AdminWebListenPort\":$admin},\"RelayRuleList\":[$entries]}"
}

echo "| architecture | stripped binary | package | start-up to admin answer | idle RSS | RSS, 10 rules | RSS, 10 rules + 1,000 idle connections |"
echo "|---|---|---|---|---|---|---|"
for deb in "${debs[@]}"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  root=$work/$arch
  dpkg-deb -x "$deb" "$root"
  bin=$root/usr/bin/tarnwick
  run=("$bin")
  note=""
  case "$arch" in
    "$native") ;;
    armhf) run=(qemu-arm-static "$bin"); note=" (qemu)" ;;
    arm64) run=(qemu-aarch64-static "$bin"); note=" (qemu)" ;;
  esac

  # Start-up: the median of 5 starts on an existing configuration file.
  conf=$work/$arch-defaults.json
  echo "{\"BaseConfigure\":{\"AdminWebListenPort\":$admin}}" >"$conf"
  times=()
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    start "$conf"
    wait_answer
    times+=($((($(date +%s%N) - t0) / 1000000)))
    stop
  done
  startup=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)

  start "$conf"
  wait_answer
  sleep 3
  idle=$(rss_kib "$daemon")
  stop

  conf=$work/$arch-rules.json
  rules_conf >"$conf"
  start "$conf"
  wait_answer
  sleep 3
  ten=$(rss_kib "$daemon")
  clients=()
  for i in $(seq 1 10); do
    "$work/idleconn" -c "127.0.0.1:$((base + i))" -n 100 -p 50 -T 60 -O 30 >"$work/idle$i.out" 2>&1 &
    clients+=($!)
  done
  for i in $(seq 1 10); do
    for _ in $(seq 1 600); do grep -q '^ready' "$work/idle$i.out" && break; sleep 0.05; done
  done
  opened=$(cat "$work"/idle*.out | sed -n 's/^ready open=\([0-9]*\).*/\1/p' | paste -sd+ | bc)
  sleep 2
  loaded=$(rss_kib "$daemon")
  for c in "${clients[@]}"; do kill "$c" 2>/dev/null || true; wait "$c" 2>/dev/null || true; done
  stop
  rm -f "$work"/idle*.out

  printf '| %s | %.2f MB | %.2f MB | %s ms%s | %s MiB%s | %s MiB%s | %s MiB%s (%s open) |\n' "$arch" \
    "$(awk -v s="$(stat -c %s "$bin")" 'BEGIN { print s / 1e6 }')" \
    "$(awk -v s="$(stat -c %s "$deb")" 'BEGIN { print s / 1e6 }')" \
    "$startup" "$note" "$(mib "$idle")" "$note" "$(mib "$ten")" "$note" "$(mib "$loaded")" "$note" "$opened"
done
