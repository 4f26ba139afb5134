#!/usr/bin/env bash
# The TCP relay's kernel fast path against splice, in alternating rounds:
# direct (no relay), one tarnwick with the fast path (the default) and one
# with "TCPKernelFastPath": false, all running at once on the same relay
# CPUs; each round runs ping-pong, one bulk stream and eight bulk streams
# through each of them in a shuffled order. CPU is the busy time of every
# CPU the test uses (relay, servers and clients, from /proc/stat): a
# redirect's work happens in the sender's softirq and in a kernel worker,
# which the relay's own /proc figures would not show.
#
#   bench/sockmap_rounds.sh [--rounds N] [--tarnwick PATH] [--cpus 9-14] [--shared]
# --shared: relays, servers and clients all share the six CPUs instead of
# two each (the fast path's work runs on the sending side's CPU, so a fixed
# split leaves the relay CPUs idle under it).
# Wrap it in flock /tmp/tarnwick-bench.lock. Needs root (BPF), iperf3 and cc.
set -euo pipefail

ROUNDS=8
TW=""
CPUS="9-14"
TRIPS=20000
BULK_SECS=2
BASE_PORT=24600
SHARED=0
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --tarnwick) TW=$2; shift 2 ;;
    --cpus) CPUS=$2; shift 2 ;;
    --trips) TRIPS=$2; shift 2 ;;
    --bulk-secs) BULK_SECS=$2; shift 2 ;;
    --shared) SHARED=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
HERE=$(cd "$(dirname "$0")" && pwd)
[[ -n $TW ]] || TW=$HERE/../build-bench/tarnwick
[[ -x $TW ]] || { echo "no tarnwick at $TW" >&2; exit 1; }
first=${CPUS%-*} last=${CPUS#*-}
((last - first >= 5)) || { echo "--cpus needs six CPUs" >&2; exit 1; }
RELAY="$first-$((first + 1))" SERVER="$((first + 2))-$((first + 3))" CLIENT="$((first + 4))-$((first + 5))"
CLIENT1=$((first + 4))
if ((SHARED)); then RELAY=$CPUS SERVER=$CPUS CLIENT=$CPUS CLIENT1=$CPUS; fi

WORK=$(mktemp -d /tmp/sockmap-rounds.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

cc -O2 -pthread -o "$WORK/echo_srv" "$HERE/tools/echo_srv.c"
cc -O2 -pthread -o "$WORK/pingpong" "$HERE/tools/pingpong.c"

P_ECHO=$((BASE_PORT + 1)) P_IPERF=$((BASE_PORT + 2))
taskset -c "$SERVER" nice -n -19 "$WORK/echo_srv" -t "$P_ECHO" -n 2 -T 3600 >"$WORK/echo.log" 2>&1 &
PIDS+=($!)
taskset -c "$SERVER" nice -n -19 iperf3 -s -p "$P_IPERF" >"$WORK/iperf.log" 2>&1 &
PIDS+=($!)

# Ports per relay: echo, iperf3, admin.
declare -A PORT_ECHO=([direct]=$P_ECHO) PORT_IPERF=([direct]=$P_IPERF)
start_relay() { # name offset fastpath(true|false)
  local name=$1 off=$2 fast=$3 e=$((BASE_PORT + $2)) i=$((BASE_PORT + $2 + 1)) a=$((BASE_PORT + $2 + 2))
  mkdir -p "$WORK/$name"
  printf '{"BaseConfigure":{"AdminWebListenPort":%d,"TCPKernelFastPath":%s}}\n' "$a" "$fast" >"$WORK/$name/conf.json"
  (cd "$WORK/$name" && exec taskset -c "$RELAY" nice -n -19 "$TW" -c "$WORK/$name/conf.json" -p "$a" \
    "tcp@127.0.0.1:${e}to127.0.0.1:$P_ECHO" "tcp@127.0.0.1:${i}to127.0.0.1:$P_IPERF" >log 2>&1) &
  PIDS+=($!)
  PORT_ECHO[$name]=$e
  PORT_IPERF[$name]=$i
}
start_relay fast 10 true
start_relay splice 20 false
sleep 1.5
grep -h "TCP relay:" "$WORK"/fast/log "$WORK"/splice/log >&2 || true

# Busy and total jiffies of the used CPUs.
cpu_busy() {
  awk -v a="$first" -v b="$last" '$1 ~ /^cpu[0-9]+$/ { n = substr($1, 4) + 0
    if (n >= a && n <= b) { for (i = 2; i <= 11; i++) t += $i; idle += $5 + $6 } }
    END { print t - idle }' /proc/stat
}
HZ=$(getconf CLK_TCK)

declare -A SUM
declare -a ROWS
note() { ROWS+=("$*"); }

pp() { # relay -> "p50 p99 cpu_us_per_trip"
  local b0 b1 out
  b0=$(cpu_busy)
  out=$(taskset -c "$CLIENT1" nice -n -19 "$WORK/pingpong" -c "127.0.0.1:${PORT_ECHO[$1]}" -n "$TRIPS" -w 1000 -d 30)
  b1=$(cpu_busy)
  local p50 p99 trips
  p50=$(grep -o 'p50=[0-9.]*' <<<"$out" | cut -d= -f2)
  p99=$(grep -o 'p99=[0-9.]*' <<<"$out" | cut -d= -f2)
  trips=$(grep -o 'trips=[0-9]*' <<<"$out" | cut -d= -f2)
  awk -v a="$p50" -v b="$p99" -v j=$((b1 - b0)) -v hz="$HZ" -v n="$trips" \
    'BEGIN { printf "%s %s %.2f\n", a, b, (n > 0 ? j / hz * 1e6 / n : 0) }'
}

bulk() { # relay streams -> "gbit cpu_ms_per_gb"
  local b0 b1 out
  b0=$(cpu_busy)
  out=$(taskset -c "$CLIENT" nice -n -19 iperf3 -c 127.0.0.1 -p "${PORT_IPERF[$1]}" -P "$2" -t "$BULK_SECS" -J)
  b1=$(cpu_busy)
  python3 -c '
import json, sys
d = json.loads(sys.argv[1]); s = d["end"]["sum_received"]
gb = s["bytes"] / 1e9
print("%.2f %.1f" % (s["bits_per_second"] / 1e9, (int(sys.argv[2]) / int(sys.argv[3]) * 1e3) / gb if gb else 0))
' "$out" $((b1 - b0)) "$HZ"
}

RELAYS=(direct fast splice)
for ((r = 1; r <= ROUNDS; r++)); do
  for t in pp bulk1 bulk8; do
    for name in $(printf '%s\n' "${RELAYS[@]}" | shuf); do
      case $t in
        pp) res=$(pp "$name") ;;
        bulk1) res=$(bulk "$name" 1) ;;
        bulk8) res=$(bulk "$name" 8) ;;
      esac
      echo "round $r $t $name $res" | tee -a "$WORK/rounds.tsv" >&2
    done
  done
done

# Medians per relay and test, and the fast path's per-round ratio to each.
python3 - "$WORK/rounds.tsv" <<'EOF'
import statistics, sys, collections
rows = [l.split() for l in open(sys.argv[1])]
val = collections.defaultdict(dict)  # (test, field) -> {(round, relay): value}
fields = {"pp": ["p50 µs", "p99 µs", "CPU µs/trip"], "bulk1": ["Gbit/s", "CPU ms/GB"], "bulk8": ["Gbit/s", "CPU ms/GB"]}
for r in rows:
    rnd, test, relay, vals = r[1], r[2], r[3], r[4:]
    for f, v in zip(fields[test], vals):
        val[(test, f)][(rnd, relay)] = float(v)
names = {"pp": "ping-pong", "bulk1": "bulk, 1 stream", "bulk8": "bulk, 8 streams"}
print("| test | direct | fast path | splice | fast ÷ direct | fast ÷ splice |")
print("|---|---|---|---|---|---|")
for (test, f), d in val.items():
    rounds = sorted({k[0] for k in d})
    med = {rl: statistics.median([d[(x, rl)] for x in rounds if (x, rl) in d]) for rl in ("direct", "fast", "splice")}
    def ratio(b):
        rs = [d[(x, "fast")] / d[(x, b)] for x in rounds if d.get((x, b))]
        return "%.2fx (%.2f-%.2f)" % (statistics.median(rs), min(rs), max(rs)) if rs else "-"
    print("| %s: %s | %.2f | %.2f | %.2f | %s | %s |" % (names[test], f, med["direct"], med["fast"], med["splice"], ratio("direct"), ratio("splice")))
print("\n%d rounds" % len({r[1] for r in rows}))
EOF
