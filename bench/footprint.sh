#!/usr/bin/env bash
# Footprint of the packaged daemon per architecture: stripped binary size (UI
# embedded), package size, start-up time to the admin port answering, idle
# RSS, RSS with 10 rules, and with 1,000 idle connections over those rules.
#   bench/footprint.sh [build-pkg/debs/tarnwick_*.deb ...]   (default: all there)
# Each binary is the one inside the package, pinned to 4 CPUs (taskset -c 0-3)
# as on a 4-core board, so it runs 4 relay loops. Foreign architectures run
# under qemu-user: their start-up time is the emulator's. Their RSS is given
# twice: the daemon's own, that is the resident pages of the 4 GiB guest
# address space qemu reserves (-R for arm64; armhf's is reserved by default),
# which hold the daemon's binary, libraries, heap and stacks as on a board; and
# in brackets qemu's whole process, with the emulator's binary and code cache.
# Ports: FOOTPRINT_PORT (default 25400) and the 30 above it, on 127.0.0.1 only.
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
# RSS in KiB of process $1; under qemu the guest's share, then the process's.
rss_kib() {
  if [ -z "$note" ]; then
    awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
    return
  fi
  # The contiguous run of mappings around the daemon's binary is the guest space.
  perl -e 'open F, "/proc/$ARGV[0]/smaps" or die;
    while (<F>) {
      if (/^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/) { push @m, [hex $1, hex $2, $3, 0] }
      elsif (/^Rss:\s+(\d+)/) { $m[-1][3] = $1 }
    }
    @m = sort { $a->[0] <=> $b->[0] } @m;
    ($i) = grep { $m[$_][2] =~ m{/usr/bin/tarnwick$} } 0 .. $#m;
    $lo = $hi = $i;
    $lo-- while $lo > 0 && $m[$lo - 1][1] == $m[$lo][0];
    $hi++ while $hi < $#m && $m[$hi][1] == $m[$hi + 1][0];
    $s += $m[$_][3] for $lo .. $hi;
    print "$s\n"' "$1" 2>/dev/null
}
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# "4.1 MiB" natively; "4.1 MiB (qemu 18.7)" under the emulator.
rss_text() {
  if [ -z "$note" ]; then echo "$(mib "$1") MiB"; else echo "$(mib "$1") MiB (qemu $(mib "$2"))"; fi
}
total_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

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
    arm64) run=(qemu-aarch64-static -R 0x100000000 "$bin"); note=" (qemu)" ;;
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
  idle=$(rss_kib "$daemon") idle_total=$(total_kib "$daemon")
  stop

  conf=$work/$arch-rules.json
  rules_conf >"$conf"
  start "$conf"
  wait_answer
  sleep 3
  ten=$(rss_kib "$daemon") ten_total=$(total_kib "$daemon")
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
  loaded=$(rss_kib "$daemon") loaded_total=$(total_kib "$daemon")
  for c in "${clients[@]}"; do kill "$c" 2>/dev/null || true; wait "$c" 2>/dev/null || true; done
  stop
  rm -f "$work"/idle*.out

  printf '| %s | %.2f MB | %.2f MB | %s ms%s | %s | %s | %s, %s open |\n' "$arch" \
    "$(awk -v s="$(stat -c %s "$bin")" 'BEGIN { print s / 1e6 }')" \
    "$(awk -v s="$(stat -c %s "$deb")" 'BEGIN { print s / 1e6 }')" \
    "$startup" "$note" "$(rss_text "$idle" "$idle_total")" "$(rss_text "$ten" "$ten_total")" \
    "$(rss_text "$loaded" "$loaded_total")" "$opened"
done
