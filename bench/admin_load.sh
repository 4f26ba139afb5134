#!/usr/bin/env bash
# Admin API under load while tarnwick relays a bulk TCP stream.
#
#   bench/admin_load.sh [--tarnwick PATH] [--clients 200] [--interval MS]
#                       [--duration SECS] [--relay-cpus LIST] [--base-port N] [--keep]
#                       [--out FILE]  (default bench/results/admin-<date>.md)
#
# Starts tarnwick (pinned to the relay CPUs) with a configuration file that
# sets an admin account, and one TCP rule to an iperf3 server. Then:
#   1. one iperf3 stream through the relay, no admin load;
#   2. the same stream while CLIENTS keep-alive admin clients (logged in with a
#      token) poll GET /api/rulelist and GET /api/logs, each every INTERVAL ms
#      (0: back to back);
#   3. the same with the clients back to back (flat out), unless --interval 0
#      was already the main mode;
#   4. the stream alone again (the reference is the mean of 1 and 4).
# Prints the admin request rate, latency and stalls (requests over 1 s) and the
# relay throughput of each phase with its change against phase 1 (target: a
# drop of at most 5 %). Bounded: about 4 x DURATION + 15 s.
set -uo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
TARNWICK=""
CLIENTS=200
INTERVAL=100
DURATION=8
RELAY_CPUS=""
BASE_PORT=24500
KEEP=0
OUT=""
# As in run.sh: other work on the machine takes little CPU from the benchmark.
NICE=$(( $(id -u) == 0 ? -19 : 0 ))

while (($#)); do
  case $1 in
    --tarnwick) TARNWICK=$2; shift ;;
    --clients) CLIENTS=$2; shift ;;
    --interval) INTERVAL=$2; shift ;;
    --duration) DURATION=$2; shift ;;
    --relay-cpus) RELAY_CPUS=$2; shift ;;
    --base-port) BASE_PORT=$2; shift ;;
    --keep) KEEP=1 ;;
    --out) OUT=$2; shift ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

log() { printf '[admin-load %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

if [[ -z $TARNWICK ]]; then
  for c in "$REPO_DIR/build-bench/tarnwick" "$REPO_DIR/build/tarnwick"; do
    [[ -x $c ]] && { TARNWICK=$c; break; }
  done
fi
[[ -n $TARNWICK && -x $TARNWICK ]] || { echo "no tarnwick binary (use --tarnwick PATH)" >&2; exit 1; }
for t in iperf3 jq cc taskset ss; do
  command -v "$t" >/dev/null || { echo "missing $t (run bench/setup.sh)" >&2; exit 1; }
done

# CPU sets: as in run.sh, relay on 2 CPUs after the first, the rest split.
expand_cpus() {
  local part out=() a b i
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then a=${part%-*}; b=${part#*-}; for ((i = a; i <= b; i++)); do out+=("$i"); done
    elif [[ -n $part ]]; then out+=("$part"); fi
  done
  echo "${out[*]}"
}
join_cpus() { local IFS=,; echo "$*"; }
read -ra AVAIL <<<"$(expand_cpus "$(taskset -cp $$ | sed 's/.*: //')")"
if [[ -z $RELAY_CPUS ]]; then
  if ((${#AVAIL[@]} >= 5)); then RELAY_CPUS=$(join_cpus "${AVAIL[@]:1:2}"); rest=("${AVAIL[@]:3}")
  else RELAY_CPUS=$(join_cpus "${AVAIL[@]}"); rest=("${AVAIL[@]}"); fi
else
  read -ra rc <<<"$(expand_cpus "$RELAY_CPUS")"; rest=()
  for c in "${AVAIL[@]}"; do [[ " ${rc[*]} " == *" $c "* ]] || rest+=("$c"); done
  ((${#rest[@]})) || rest=("${AVAIL[@]}")
fi
if ((${#rest[@]} >= 2)); then
  SERVER_CPU=${rest[0]}; CLIENT_CPUS=$(join_cpus "${rest[@]:1}")
else
  SERVER_CPU=${rest[0]}; CLIENT_CPUS=${rest[0]}
fi
read -ra CC <<<"$(expand_cpus "$CLIENT_CPUS")"
IPERF_CPU=${CC[0]}
ADMIN_CLIENT_CPUS=$CLIENT_CPUS
((${#CC[@]} > 1)) && ADMIN_CLIENT_CPUS=$(join_cpus "${CC[@]:1}")

T_BULK=$((BASE_PORT + 1))
R_BULK=$((BASE_PORT + 101))
ADMIN_PORT=$((BASE_PORT + 199))
for p in "$T_BULK" "$R_BULK" "$ADMIN_PORT"; do
  [[ -n $(ss -Hltn "sport = :$p") ]] && { echo "TCP port $p is in use (try --base-port)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/twadmin.XXXXXX)
STARTED=()
stop_group() {
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do kill -0 -- "-$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null
}
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do stop_group "$pid"; done
  if ((KEEP)); then log "work files kept in $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
spawn() {
  local cpus=$1 logf=$2
  shift 2
  setsid nice -n "$NICE" taskset -c "$cpus" "$@" >"$logf" 2>&1 </dev/null &
  SPAWNED=$!
  STARTED+=("$SPAWNED")
}
wait_port() { # pid port
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -n $(ss -Hltn "sport = :$2") ]] && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

cc -O2 -pthread -o "$WORK/admin_load" "$BENCH_DIR/tools/admin_load.c" || exit 1

# The password is made fresh for each run and lives only in the work dir.
ACCOUNT=bench
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
umask 077
cat >"$WORK/tarnwick.json" <<EOF
{
	"BaseConfigure": {
		"AdminWebListenPort": $ADMIN_PORT,
		"ProxyCountLimit": 128,
		"AdminAccount": "$ACCOUNT",
		"AdminPassword": "$PASSWORD",
		"AllowInternetaccess": false,
		"GlobalMaxConnections": 10240
	},
	"RelayRuleList": [
		{
			"Name": "bulk",
			"Configurestr": "tcp@127.0.0.1:${R_BULK}to127.0.0.1:${T_BULK}",
			"Enable": true,
			"Options": {}
		}
	],
	"WhiteListConfigure": {
		"BaseConfigure": {
			"URL": "",
			"ActivelifeDuration": 36,
			"BasicAccount": "",
			"BasicPassword": ""
		},
		"WhiteList": null
	},
	"BlackListConfigure": {
		"BlackList": null
	},
	"DDNSTaskList": null
}
EOF
umask 022

spawn "$SERVER_CPU" "$WORK/iperf3-server.log" iperf3 -s -p "$T_BULK" -B 127.0.0.1
IPERF=$SPAWNED
spawn "$RELAY_CPUS" "$WORK/tarnwick.log" "$TARNWICK" -c "$WORK/tarnwick.json"
TW=$SPAWNED
wait_port "$IPERF" "$T_BULK" || { echo "iperf3 server did not start" >&2; exit 1; }
if ! wait_port "$TW" "$ADMIN_PORT" || ! wait_port "$TW" "$R_BULK"; then
  echo "tarnwick did not listen on $ADMIN_PORT and $R_BULK; its log:" >&2
  tail -20 "$WORK/tarnwick.log" >&2
  exit 1
fi
sleep 1
log "tarnwick on CPUs $RELAY_CPUS, iperf3 client on $IPERF_CPU, admin clients on $ADMIN_CLIENT_CPUS"

bulk() { # seconds -> Gbit/s
  timeout -k 3 $(($1 + 20)) nice -n "$NICE" taskset -c "$IPERF_CPU" iperf3 -c 127.0.0.1 -p "$R_BULK" -t "$1" -J \
    --connect-timeout 3000 2>/dev/null | jq -r '.end.sum_received.bits_per_second // empty' |
    awk '{ printf "%.2f", $1 / 1e9 }'
}

# Runs the admin clients for DURATION+3 s with the given interval while one
# bulk stream runs DURATION s in the middle. Sets PHASE_GBPS and PHASE_ADMIN.
loaded_phase() {
  local interval=$1 pid
  spawn "$ADMIN_CLIENT_CPUS" "$WORK/admin-$interval.out" "$WORK/admin_load" -a "127.0.0.1:$ADMIN_PORT" \
    -u "$ACCOUNT" -P "$PASSWORD" -c "$CLIENTS" -d $((DURATION + 3)) -i "$interval" -t 2
  pid=$SPAWNED
  sleep 1.5
  PHASE_GBPS=$(bulk "$DURATION")
  wait "$pid"
  PHASE_ADMIN=$(cat "$WORK/admin-$interval.out")
}

log "phase 1: bulk stream alone"
BASE_GBPS=$(bulk "$DURATION")
log "phase 1: ${BASE_GBPS:-failed} Gbit/s"

log "phase 2: $CLIENTS admin clients, each polling every $INTERVAL ms"
loaded_phase "$INTERVAL"
P2_GBPS=$PHASE_GBPS P2_ADMIN=$PHASE_ADMIN
log "phase 2: ${P2_GBPS:-failed} Gbit/s; admin: $P2_ADMIN"

P3_GBPS="" P3_ADMIN=""
if ((INTERVAL != 0)); then
  log "phase 3: $CLIENTS admin clients back to back"
  loaded_phase 0
  P3_GBPS=$PHASE_GBPS P3_ADMIN=$PHASE_ADMIN
  log "phase 3: ${P3_GBPS:-failed} Gbit/s; admin: $P3_ADMIN"
fi
log "phase 4: bulk stream alone again"
BASE2_GBPS=$(bulk "$DURATION")
log "phase 4: ${BASE2_GBPS:-failed} Gbit/s"
# The reference is the mean of the two unloaded streams (before and after).
BASE1_GBPS=$BASE_GBPS
BASE_GBPS=$(awk -v a="$BASE1_GBPS" -v b="$BASE2_GBPS" 'BEGIN {
  if (a != "" && b != "") printf "%.2f", (a + b) / 2; else if (a != "") print a; else print b }')
kill -0 "$TW" 2>/dev/null || log "WARNING: tarnwick is no longer running"

kv() { sed -n "s/.*\b$1=\([-0-9.e+]*\).*/\1/p" <<<"$2" | head -1; }
change() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%+.1f %%", 100 * (a / b - 1) }'; }
row() { # label gbps adminline
  local a=$3
  if [[ -n $a && -n $(kv rate "$a") ]]; then
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "${2:-n/a}" "$(change "$2" "$BASE_GBPS")" \
      "$(kv rate "$a")" "$(kv p50 "$a")" "$(kv p99 "$a")" "$(kv max "$a")" "$(kv stalls "$a")" \
      "$(kv failed "$a")"
  else
    printf '| %s | %s | %s | n/a | n/a | n/a | n/a | n/a | %s |\n' "$1" "${2:-n/a}" "$(change "$2" "$BASE_GBPS")" \
      "${a:-admin load did not run}"
  fi
}
if [[ -z $OUT ]]; then
  mkdir -p "$BENCH_DIR/results"
  OUT="$BENCH_DIR/results/admin-$(date +%Y%m%d-%H%M%S).md"
fi
{
  echo "### Admin API load during a bulk stream"
  echo
  echo "- Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1); tarnwick on CPUs $RELAY_CPUS"
  echo "- $CLIENTS keep-alive clients alternating GET /api/rulelist and GET /api/logs?pre=0 with the login token; ${DURATION} s iperf3 stream"
  echo
  echo "| Phase | relay Gbit/s | change | admin req/s | p50 ms | p99 ms | max ms | stalls (>1 s) | failed |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
  echo "| no admin load (mean of before and after: ${BASE1_GBPS:-n/a}, ${BASE2_GBPS:-n/a}) | ${BASE_GBPS:-n/a} | – | – | – | – | – | – | – |"
  row "polling every $INTERVAL ms" "$P2_GBPS" "$P2_ADMIN"
  ((INTERVAL != 0)) && row "back to back" "$P3_GBPS" "$P3_ADMIN"
} | tee "$OUT"
log "results written to $OUT"
