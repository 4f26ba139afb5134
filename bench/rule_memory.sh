#!/usr/bin/env bash
# What rules cost in memory and in the admin API, on the real binary.
#
#   bench/rule_memory.sh [--tarnwick PATH] [--disabled N] [--enabled M]
#                        [--proto tcp,udp] [--base-port P] [--keep]
#
# Three starts of the daemon, each with a configuration file of its own:
#   1. no rules: the baseline RSS;
#   2. N disabled rules (default 100,000), each "tcp,udp@127.0.a.b:pto..." so
#      every rule has two proxies and a key of its own: RSS after start-up,
#      (RSS - baseline) / N, the time of GET /api/rulelist (best of 3) and the
#      size of GET /api/metrics;
#   3. M enabled idle rules (default 500, each a TCP and a UDP proxy listening
#      on 127.0.0.1; --proto tcp or udp for one of them): (RSS - baseline) / M,
#      and the list time for them.
# RSS is VmRSS from /proc once start-up is done (the process idle) and one
# traffic history step has run, before any listing. Ports: P (admin, default 24800) and P+1.. for the
# enabled rules (the soft descriptor limit is raised to fit). Bounded: each start waits at most 120 s.
set -uo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)
TARNWICK=""
DISABLED=100000
ENABLED=500
PROTO=tcp,udp
BASE_PORT=24800
KEEP=0
while (($#)); do
  case $1 in
    --tarnwick) TARNWICK=$2; shift ;;
    --disabled) DISABLED=$2; shift ;;
    --enabled) ENABLED=$2; shift ;;
    --proto) PROTO=$2; shift ;;
    --base-port) BASE_PORT=$2; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [[ -z $TARNWICK ]]; then
  for c in "$REPO_DIR/build-bench/tarnwick" "$REPO_DIR/build/tarnwick"; do
    [[ -x $c ]] && { TARNWICK=$c; break; }
  done
fi
[[ -n $TARNWICK && -x $TARNWICK ]] || { echo "no tarnwick binary (use --tarnwick PATH)" >&2; exit 1; }
for t in curl jq awk; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done

# Descriptors for the enabled idle rules: one listening socket per proxy (a
# TCP proxy opens the rest of its group with its first connection); the soft
# limit is raised as far as the hard limit allows.
PER_RULE=0
[[ $PROTO == *tcp* ]] && PER_RULE=$((PER_RULE + 1))
[[ $PROTO == *udp* ]] && PER_RULE=$((PER_RULE + 1))
NEED_FDS=$((ENABLED * PER_RULE + 1024))
if (($(ulimit -n) < NEED_FDS)); then
  HARD=$(ulimit -Hn)
  [[ $HARD == unlimited ]] || ((HARD >= NEED_FDS)) || { echo "warning: $ENABLED enabled rules want $NEED_FDS descriptors, the hard limit is $HARD" >&2; NEED_FDS=$HARD; }
  ulimit -n "$NEED_FDS"
fi

WORK=$(mktemp -d /tmp/tarnwick-rulemem-XXXXXX)
PID=""
cleanup() {
  [[ -n $PID ]] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null
  ((KEEP)) && echo "work directory: $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT

ADMIN=$BASE_PORT
ACCOUNT=bench
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
API="http://127.0.0.1:$ADMIN"

# configure FILE KIND COUNT: KIND is "disabled" or "enabled".
configure() {
  local file=$1 kind=$2 count=$3
  umask 077
  {
    printf '{\n\t"BaseConfigure": {\n\t\t"AdminWebListenPort": %d,\n' "$ADMIN"
    printf '\t\t"ProxyCountLimit": %d,\n' $((2 * count + 128))
    printf '\t\t"AdminAccount": "%s",\n\t\t"AdminPassword": "%s",\n' "$ACCOUNT" "$PASSWORD"
    printf '\t\t"AllowInternetaccess": false,\n\t\t"GlobalMaxConnections": 10240\n\t},\n'
    if ((count == 0)); then
      printf '\t"RelayRuleList": null,\n'
    else
      printf '\t"RelayRuleList": [\n'
      awk -v n="$count" -v kind="$kind" -v base="$BASE_PORT" -v proto="$PROTO" 'BEGIN {
        for (i = 0; i < n; i++) {
          if (kind == "enabled") {
            rule = sprintf("%s@127.0.0.1:%dto127.0.0.1:%d", proto, base + 1 + i, 9)
          } else {
            rule = sprintf("tcp,udp@127.0.%d.%d:%dto10.0.%d.%d:80", int(i / 250) % 250, i % 250 + 1,
                           10000 + int(i / 62500), int(i / 250) % 250, i % 250 + 1)
          }
          printf "\t\t{\n\t\t\t\"Name\": \"rule %d\",\n\t\t\t\"Configurestr\": \"%s\",\n", i, rule
          printf "\t\t\t\"Enable\": %s,\n\t\t\t\"Options\": {}\n\t\t}%s\n", kind == "enabled" ? "true" : "false",
                 i + 1 < n ? "," : ""
        }
      }'
      printf '\t],\n'
    fi
    printf '\t"WhiteListConfigure": {\n\t\t"BaseConfigure": {\n\t\t\t"URL": "",\n'
    printf '\t\t\t"ActivelifeDuration": 36,\n\t\t\t"BasicAccount": "",\n\t\t\t"BasicPassword": ""\n'
    printf '\t\t},\n\t\t"WhiteList": null\n\t},\n\t"BlackListConfigure": {\n\t\t"BlackList": null\n\t},\n'
    printf '\t"DDNSTaskList": null\n}\n'
  } >"$file"
  umask 022
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# start FILE: starts the daemon, waits for the admin port, logs in (TOKEN).
start() {
  local t0
  t0=$(date +%s.%N)
  "$TARNWICK" -c "$1" >"$WORK/tarnwick.log" 2>&1 &
  PID=$!
  local i
  for ((i = 0; i < 1200; i++)); do
    curl -s -o /dev/null --max-time 1 "$API/version" && break
    kill -0 "$PID" 2>/dev/null || { echo "tarnwick ended; its log:" >&2; tail -5 "$WORK/tarnwick.log" >&2; exit 1; }
    sleep 0.1
  done
  TOKEN=$(curl -s --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"Account\":\"$ACCOUNT\",\"Password\":\"$PASSWORD\"}" "$API/api/login" | jq -r .token)
  [[ -n $TOKEN && $TOKEN != null ]] || { echo "login failed" >&2; exit 1; }
  # Start-up may still be adding rules: wait until the process is idle (less
  # than 3 ticks of CPU in a second, twice in a row), then for one traffic
  # history step (5 s). No listing runs before the RSS is read.
  local quiet=0 before now
  before=$(cpu_ticks "$PID")
  for ((i = 0; i < 120 && quiet < 2; i++)); do
    sleep 1
    now=$(cpu_ticks "$PID")
    if ((now - before < 3)); then quiet=$((quiet + 1)); else quiet=0; fi
    before=$now
  done
  # Until the first of the two quiet seconds (to about a second).
  STARTUP=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a - 2 }')
  sleep 6
}

# check_count N: the listing holds N rules.
check_count() {
  local n
  n=$(curl -s --max-time 120 -H "Authorization: $TOKEN" "$API/api/rulelist" | jq '.data | length')
  [[ $n == "$1" ]] || { echo "the listing has $n rules, not $1" >&2; exit 1; }
}

stop() { kill "$PID" 2>/dev/null; wait "$PID" 2>/dev/null; PID=""; }

# Best of three: seconds of GET /api/rulelist.
list_time() {
  local best="" t r
  for r in 1 2 3; do
    t=$(curl -s -o /dev/null -w '%{time_total}' --max-time 120 -H "Authorization: $TOKEN" "$API/api/rulelist")
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
metrics_bytes() {
  curl -s -o /dev/null -w '%{size_download}' --max-time 120 -H "Authorization: $TOKEN" "$API/api/metrics"
}

configure "$WORK/none.json" disabled 0
start "$WORK/none.json" 0
BASE_KIB=$(rss_kib "$PID")
BASE_METRICS=$(metrics_bytes)
stop

configure "$WORK/disabled.json" disabled "$DISABLED"
FILE_BYTES=$(stat -c %s "$WORK/disabled.json")
start "$WORK/disabled.json" "$DISABLED"
D_KIB=$(rss_kib "$PID")
D_STARTUP=$STARTUP
check_count "$DISABLED"
D_LIST=$(list_time)
D_LIST_BYTES=$(curl -s -o /dev/null -w '%{size_download}' --max-time 120 -H "Authorization: $TOKEN" "$API/api/rulelist")
D_METRICS=$(metrics_bytes)
D_AFTER_KIB=$(rss_kib "$PID")
stop

configure "$WORK/enabled.json" enabled "$ENABLED"
start "$WORK/enabled.json" "$ENABLED"
E_KIB=$(rss_kib "$PID")
check_count "$ENABLED"
E_LIST=$(list_time)
E_METRICS=$(metrics_bytes)
stop

awk -v base="$BASE_KIB" -v bm="$BASE_METRICS" -v n="$DISABLED" -v fb="$FILE_BYTES" -v d="$D_KIB" \
    -v ds="$D_STARTUP" -v dl="$D_LIST" -v dlb="$D_LIST_BYTES" -v dm="$D_METRICS" -v da="$D_AFTER_KIB" \
    -v m="$ENABLED" -v proto="$PROTO" -v e="$E_KIB" -v el="$E_LIST" -v em="$E_METRICS" 'BEGIN {
  printf "| Figure | Value |\n|---|---|\n"
  printf "| RSS, no rules | %.1f MiB |\n", base / 1024
  printf "| /api/metrics, no rules | %d bytes |\n", bm
  printf "| %d disabled rules: file | %.1f MB |\n", n, fb / 1e6
  printf "| %d disabled rules: RSS | %.1f MiB (%.2f KiB a rule) |\n", n, d / 1024, (d - base) / n
  printf "| %d disabled rules: start-up until idle | about %d s |\n", n, ds
  printf "| %d disabled rules: RSS after the listings | %.1f MiB |\n", n, da / 1024
  printf "| %d disabled rules: GET /api/rulelist | %.0f ms, %.1f MB |\n", n, dl * 1000, dlb / 1e6
  printf "| %d disabled rules: /api/metrics | %d bytes |\n", n, dm
  printf "| %d enabled idle %s rules: RSS | %.1f MiB (%.2f KiB a rule) |\n", m, proto, e / 1024, (e - base) / m
  printf "| %d enabled idle rules: GET /api/rulelist | %.0f ms |\n", m, el * 1000
  printf "| %d enabled idle rules: /api/metrics | %d bytes |\n", m, em
}'
