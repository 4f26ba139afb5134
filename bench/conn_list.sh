#!/usr/bin/env bash
# What polling the admin API's connection list costs the relay.
#
#   bench/conn_list.sh [--tarnwick PATH] [--conns 9000] [--rate 9000] [--size 64]
#                      [--rounds 10] [--round-secs 10] [--limit 100]
#                      [--relay-cpus LIST] [--base-port N] [--keep] [--out FILE]
#
# Starts tarnwick (pinned to the relay CPUs) with one TCP rule to an echo
# server, opens CONNS connections through it (tools/steady_conns.c) and keeps
# RATE messages of SIZE bytes a second going over them, spread evenly, each
# message echoed back. Rounds of ROUND_SECS alternate, in shuffled pairs,
# between GET /api/rule/connections (first page of LIMIT rows) once a second
# and no polling. Per round: the relay loops' CPU per relayed byte, the whole
# process's CPU, echo latency percentiles; then per mode the median and the
# spread (lowest, highest round), and the median of the per-pair ratios
# polled ÷ not polled. Bounded: connections open in a few seconds, then
# ROUNDS x (ROUND_SECS + 0.2) s.
set -uo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
TARNWICK=""
CONNS=9000
RATE=9000
SIZE=64
ROUNDS=10
ROUND_SECS=10
LIMIT=100
RELAY_CPUS=""
BASE_PORT=24700
KEEP=0
OUT=""
NICE=$(( $(id -u) == 0 ? -19 : 0 ))

while (($#)); do
  case $1 in
    --tarnwick) TARNWICK=$2; shift ;;
    --conns) CONNS=$2; shift ;;
    --rate) RATE=$2; shift ;;
    --size) SIZE=$2; shift ;;
    --rounds) ROUNDS=$2; shift ;;
    --round-secs) ROUND_SECS=$2; shift ;;
    --limit) LIMIT=$2; shift ;;
    --relay-cpus) RELAY_CPUS=$2; shift ;;
    --base-port) BASE_PORT=$2; shift ;;
    --keep) KEEP=1 ;;
    --out) OUT=$2; shift ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
((ROUNDS % 2 == 0)) || ROUNDS=$((ROUNDS + 1))  # whole pairs

log() { printf '[conn-list %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

if [[ -z $TARNWICK ]]; then
  for c in "$REPO_DIR/build-bench/tarnwick" "$REPO_DIR/build/tarnwick"; do
    [[ -x $c ]] && { TARNWICK=$c; break; }
  done
fi
[[ -n $TARNWICK && -x $TARNWICK ]] || { echo "no tarnwick binary (use --tarnwick PATH)" >&2; exit 1; }
for t in jq cc curl taskset ss; do
  command -v "$t" >/dev/null || { echo "missing $t (run bench/setup.sh)" >&2; exit 1; }
done

# Descriptors: the relay holds two per connection, the client and the echo
# server one each; all run from this shell.
need=$(( CONNS * 2 + 1000 ))
if (( $(ulimit -Hn) < need )); then ulimit -Hn "$need" 2>/dev/null || true; fi
ulimit -n "$(( $(ulimit -Hn) < need ? $(ulimit -Hn) : need ))"
(( $(ulimit -n) >= need )) || { echo "descriptor limit $(ulimit -n) is below $need for $CONNS connections" >&2; exit 1; }

read -ra AVAIL <<<"$(taskset -cp $$ | sed 's/.*: //' | tr ',' ' ' | awk '{ for (i = 1; i <= NF; i++) { n = split($i, r, "-"); if (n == 2) for (j = r[1]; j <= r[2]; j++) printf "%d ", j; else printf "%s ", $i } }')"
if [[ -z $RELAY_CPUS ]]; then
  if ((${#AVAIL[@]} >= 5)); then RELAY_CPUS="${AVAIL[1]},${AVAIL[2]}"; SERVER_CPU=${AVAIL[3]}; CLIENT_CPU=${AVAIL[4]}
  else RELAY_CPUS=$(IFS=,; echo "${AVAIL[*]}"); SERVER_CPU=${AVAIL[0]}; CLIENT_CPU=${AVAIL[0]}; fi
else
  SERVER_CPU=${AVAIL[-1]}; CLIENT_CPU=${AVAIL[-2]:-${AVAIL[-1]}}
fi

T_ECHO=$((BASE_PORT + 1))
R_RELAY=$((BASE_PORT + 101))
ADMIN_PORT=$((BASE_PORT + 199))
for p in "$T_ECHO" "$R_RELAY" "$ADMIN_PORT"; do
  [[ -n $(ss -Hltn "sport = :$p") ]] && { echo "TCP port $p is in use (try --base-port)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/twconns.XXXXXX)
STARTED=()
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${STARTED[@]}"; do kill -KILL -- "-$pid" 2>/dev/null; done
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

cc -O2 -pthread -o "$WORK/steady_conns" "$BENCH_DIR/tools/steady_conns.c" || exit 1
cc -O2 -pthread -o "$WORK/echo_srv" "$BENCH_DIR/tools/echo_srv.c" || exit 1

ACCOUNT=bench
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
KEY="tcp@127.0.0.1:${R_RELAY}to127.0.0.1:${T_ECHO}"
umask 077
cat >"$WORK/tarnwick.json" <<JSON
{
	"BaseConfigure": {
		"AdminWebListenPort": $ADMIN_PORT,
		"ProxyCountLimit": 128,
		"AdminAccount": "$ACCOUNT",
		"AdminPassword": "$PASSWORD",
		"AllowInternetaccess": false,
		"GlobalMaxConnections": $((CONNS + 1000))
	},
	"RelayRuleList": [
		{ "Name": "steady", "Configurestr": "$KEY", "Enable": true,
		  "Options": { "SingleProxyMaxConnections": $((CONNS + 1000)) } }
	],
	"WhiteListConfigure": { "BaseConfigure": { "URL": "", "ActivelifeDuration": 36, "BasicAccount": "", "BasicPassword": "" }, "WhiteList": null },
	"BlackListConfigure": { "BlackList": null },
	"DDNSTaskList": null
}
JSON
umask 022

spawn "$SERVER_CPU" "$WORK/echo.log" "$WORK/echo_srv" -t "$T_ECHO" -n 1 -T $((ROUNDS * (ROUND_SECS + 1) + 120))
ECHO=$SPAWNED
spawn "$RELAY_CPUS" "$WORK/tarnwick.log" "$TARNWICK" -c "$WORK/tarnwick.json"
TW=$SPAWNED
wait_port "$ECHO" "$T_ECHO" || { echo "echo server did not start" >&2; exit 1; }
if ! wait_port "$TW" "$ADMIN_PORT" || ! wait_port "$TW" "$R_RELAY"; then
  echo "tarnwick did not listen; its log:" >&2
  tail -20 "$WORK/tarnwick.log" >&2
  exit 1
fi
TOKEN=$(curl -s --max-time 5 -H 'Content-Type: application/json' \
  -d "{\"Account\":\"$ACCOUNT\",\"Password\":\"$PASSWORD\"}" "http://127.0.0.1:$ADMIN_PORT/api/login" | jq -r '.token // empty')
[[ -n $TOKEN ]] || { echo "login failed" >&2; exit 1; }
KEY_Q=$(jq -rn --arg k "$KEY" '$k|@uri')
log "tarnwick on CPUs $RELAY_CPUS, echo on $SERVER_CPU, clients on $CLIENT_CPU; $CONNS connections, $RATE msg/s of $SIZE B"

nice -n "$NICE" taskset -c "$CLIENT_CPU" timeout -k 5 $((ROUNDS * (ROUND_SECS + 1) + 120)) \
  "$WORK/steady_conns" -a "127.0.0.1:$R_RELAY" -n "$CONNS" -r "$RATE" -s "$SIZE" -R "$ROUNDS" -d "$ROUND_SECS" \
  -p "$TW" -A "127.0.0.1:$ADMIN_PORT" -k "$TOKEN" -K "$KEY_Q" -l "$LIMIT" >"$WORK/rounds.tsv" 2>"$WORK/steady.log"
rc=$?
((rc == 0)) || { echo "load tool failed ($rc):" >&2; cat "$WORK/steady.log" >&2; exit 1; }

[[ -n $OUT ]] || { mkdir -p "$BENCH_DIR/results"; OUT="$BENCH_DIR/results/$(date +%F)-conn-list.md"; }
cp "$WORK/rounds.tsv" "${OUT%.md}-rounds.tsv"
TICK_NS=$((1000000000 / $(getconf CLK_TCK)))
{
  echo "# Connection list polled every second vs not ($(date -u '+%F %H:%M') UTC)"
  echo
  echo "$CONNS connections, $RATE echoed messages/s of $SIZE bytes, $ROUNDS rounds of $ROUND_SECS s in shuffled pairs;"
  echo "relay on CPUs $RELAY_CPUS. Rows: median over the rounds of each mode [lowest, highest]. Loop CPU: the"
  echo "tw-loop threads' user+system time per relayed byte (both directions); process: all threads (the admin"
  echo "server answering the polls included)."
  echo
  awk -F'\t' -v tick="$TICK_NS" '
    NR == 1 { next }
    { m = $2; n[m]++; i = n[m]
      loop[m, i] = $9 * tick / $4; proc[m, i] = $10 * tick / $4
      p50[m, i] = $5; p99[m, i] = $6; p999[m, i] = $7; mx[m, i] = $8; msgs[m, i] = $3 / 1
      if ($2 == "on") { if ($12 > pollmax) pollmax = $12; polls += $11; if ($13 > listed) listed = $13 }
      pair = int(($1 - 1) / 2); v[pair, m] = $9 * tick / $4; w[pair, m] = $6 }
    function med(a, m, k,   x, j, t, c) { c = n[m]; for (j = 1; j <= c; j++) x[j] = a[m, j]
      for (j = 2; j <= c; j++) { t = x[j]; for (k = j - 1; k >= 1 && x[k] > t; k--) x[k + 1] = x[k]; x[k + 1] = t }
      lo = x[1]; hi = x[c]; return c % 2 ? x[(c + 1) / 2] : (x[c / 2] + x[c / 2 + 1]) / 2 }
    function row(name, a, fmt,   on, off, lon, hon, loff, hoff) {
      off = med(a, "off"); loff = lo; hoff = hi; on = med(a, "on"); lon = lo; hon = hi
      printf "| %s | " fmt " [" fmt ", " fmt "] | " fmt " [" fmt ", " fmt "] |\n", name, off, loff, hoff, on, lon, hon }
    END {
      print "| Figure | not polled | polled every second |"
      print "|---|---|---|"
      row("Echoed messages per round", msgs, "%.0f")
      row("Loop CPU, ns per byte", loop, "%.2f")
      row("Process CPU, ns per byte", proc, "%.2f")
      row("Echo latency p50, µs", p50, "%.0f")
      row("Echo latency p99, µs", p99, "%.0f")
      row("Echo latency p99.9, µs", p999, "%.0f")
      row("Echo latency max, µs", mx, "%.0f")
      c = 0; for (p = 0; (p, "on") in v; p++) { r[++c] = v[p, "off"] > 0 ? v[p, "on"] / v[p, "off"] : 0; q[c] = w[p, "off"] > 0 ? w[p, "on"] / w[p, "off"] : 0 }
      for (j = 2; j <= c; j++) { t = r[j]; for (k = j - 1; k >= 1 && r[k] > t; k--) r[k + 1] = r[k]; r[k + 1] = t }
      for (j = 2; j <= c; j++) { t = q[j]; for (k = j - 1; k >= 1 && q[k] > t; k--) q[k + 1] = q[k]; q[k + 1] = t }
      printf "\nPer pair, polled ÷ not polled: loop CPU per byte %.3f [%.3f, %.3f], p99 latency %.3f [%.3f, %.3f] (medians [lowest, highest] of %d pairs).\n", \
        c % 2 ? r[(c + 1) / 2] : (r[c / 2] + r[c / 2 + 1]) / 2, r[1], r[c], c % 2 ? q[(c + 1) / 2] : (q[c / 2] + q[c / 2 + 1]) / 2, q[1], q[c], c
      printf "%d polls answered, the slowest in %.1f ms; the most connections a poll listed: %d.\n", polls, pollmax, listed }
  ' "$WORK/rounds.tsv"
} | tee "$OUT"
log "report in $OUT, rounds in ${OUT%.md}-rounds.tsv"
