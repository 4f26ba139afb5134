#!/usr/bin/env bash
# Relay benchmark: loopback traffic through tarnwick and through its peers
# (socat, haproxy, nginx stream, rinetd, pen), with "direct" (no relay) as the
# reference. Every relay runs pinned to the same CPU set; the load tools and
# the target servers run on other CPUs. Prints a markdown table and writes it
# (and the raw figures) to a results file.
#
#   bench/run.sh [--quick] [--relay-cpus LIST | --ncpus N] [--server-cpus LIST]
#                [--client-cpus LIST] [--relays "direct tarnwick socat ..."]
#                [--tarnwick PATH] [--conns N] [--duration SECS] [--out FILE]
#                [--base-port N] [--keep] [--profile] [--nice N] [--repeat N]
#
# --repeat N runs every traffic test N times and keeps the best figure of each
# (for a machine with other work on it; the run takes about N times as long).
#
# --nice N (default -19 as root, else 0) runs the relays, servers and load
# tools at that nice level so that other work on the machine (builds, tests)
# takes little CPU from them; it applies to every relay alike.
#
# --profile records each test with perf (system-wide on the relay CPUs, so the
# kernel work done for the relay counts too) and writes a flat profile per
# relay and test next to the results file; best used with --relays tarnwick.
#
# Needs the peers installed (bench/setup.sh) and a built tarnwick. Everything
# it starts runs on 127.0.0.1 and is stopped when the script ends.
set -uo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(cd "$BENCH_DIR/.." && pwd)

QUICK=0
NCPUS=2
RELAY_CPUS=""
SERVER_CPUS=""
CLIENT_CPUS=""
RELAYS="direct tarnwick socat haproxy nginx rinetd pen"
TARNWICK=""
CONNS=5000
DURATION=""
OUT=""
BASE_PORT=24100
KEEP=0
PROFILE=0
REPEAT=1
NICE=$(( $(id -u) == 0 ? -19 : 0 ))

usage() {
  sed -n '2,25p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit "${1:-0}"
}

while (($#)); do
  case $1 in
    --quick) QUICK=1 ;;
    --ncpus) NCPUS=$2; shift ;;
    --relay-cpus) RELAY_CPUS=$2; shift ;;
    --server-cpus) SERVER_CPUS=$2; shift ;;
    --client-cpus) CLIENT_CPUS=$2; shift ;;
    --relays) RELAYS=$2; shift ;;
    --tarnwick) TARNWICK=$2; shift ;;
    --conns) CONNS=$2; shift ;;
    --duration) DURATION=$2; shift ;;
    --out) OUT=$2; shift ;;
    --base-port) BASE_PORT=$2; shift ;;
    --keep) KEEP=1 ;;
    --profile) PROFILE=1 ;;
    --nice) NICE=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option $1" >&2; usage 2 ;;
  esac
  shift
done

if ((QUICK)); then
  DUR=${DURATION:-1}
  PP_ITERS=20000
  ((CONNS == 5000)) && CONNS=1000
else
  DUR=${DURATION:-5}
  PP_ITERS=100000
fi

# ---------------------------------------------------------------- helpers

log() { printf '[bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
warn() { log "WARNING: $*"; }

# "0-2,5" -> "0 1 2 5"
expand_cpus() {
  local part out=() a b i
  IFS=, read -ra parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then
      a=${part%-*}; b=${part#*-}
      for ((i = a; i <= b; i++)); do out+=("$i"); done
    elif [[ -n $part ]]; then
      out+=("$part")
    fi
  done
  echo "${out[*]}"
}
join_cpus() { local IFS=,; echo "$*"; }

# ---------------------------------------------------------------- CPU sets

read -ra AVAIL <<<"$(expand_cpus "$(taskset -cp $$ | sed 's/.*: //')")"
NAVAIL=${#AVAIL[@]}
CPU_NOTE=""
if [[ -z $RELAY_CPUS ]]; then
  if ((NAVAIL >= NCPUS + 3)); then
    # Leave the first CPU to the rest of the system.
    RELAY_CPUS=$(join_cpus "${AVAIL[@]:1:NCPUS}")
    rest=("${AVAIL[@]:NCPUS+1}")
  elif ((NAVAIL > NCPUS)); then
    RELAY_CPUS=$(join_cpus "${AVAIL[@]:0:NCPUS}")
    rest=("${AVAIL[@]:NCPUS}")
  else
    RELAY_CPUS=$(join_cpus "${AVAIL[@]}")
    rest=("${AVAIL[@]}")
    CPU_NOTE="only $NAVAIL CPUs: relays and load share them"
  fi
else
  read -ra rcpu <<<"$(expand_cpus "$RELAY_CPUS")"
  rest=()
  for c in "${AVAIL[@]}"; do
    [[ " ${rcpu[*]} " == *" $c "* ]] || rest+=("$c")
  done
  ((${#rest[@]})) || { rest=("${AVAIL[@]}"); CPU_NOTE="relay CPUs cover every CPU: load shares them"; }
fi
if [[ -z $SERVER_CPUS || -z $CLIENT_CPUS ]]; then
  nrest=${#rest[@]}
  if ((nrest >= 2)); then
    nsrv=$(((nrest + 1) / 2))
    ((nsrv > 6)) && nsrv=6
    [[ -z $SERVER_CPUS ]] && SERVER_CPUS=$(join_cpus "${rest[@]:0:nsrv}")
    [[ -z $CLIENT_CPUS ]] && CLIENT_CPUS=$(join_cpus "${rest[@]:nsrv}")
  else
    [[ -z $SERVER_CPUS ]] && SERVER_CPUS=$(join_cpus "${rest[@]}")
    [[ -z $CLIENT_CPUS ]] && CLIENT_CPUS=$(join_cpus "${rest[@]}")
    CPU_NOTE="${CPU_NOTE:+$CPU_NOTE; }servers and clients share CPUs"
  fi
fi
read -ra RCPU <<<"$(expand_cpus "$RELAY_CPUS")"
read -ra SCPU <<<"$(expand_cpus "$SERVER_CPUS")"
read -ra CCPU <<<"$(expand_cpus "$CLIENT_CPUS")"
NRELAY=${#RCPU[@]}
NSRV=${#SCPU[@]}
NCLI=${#CCPU[@]}
# iperf3 server on the first server CPU, echo threads and the sink on the rest.
IPERF_SRV_CPU=${SCPU[0]}
if ((NSRV > 1)); then
  ECHO_CPUS=$(join_cpus "${SCPU[@]:1}"); ECHO_THREADS=$((NSRV - 1))
else
  ECHO_CPUS=$SERVER_CPUS; ECHO_THREADS=1
fi
CLIENT_THREADS=$((NCLI < 4 ? NCLI : 4))

# ---------------------------------------------------------------- ports

T_BULK=$((BASE_PORT + 1))   # iperf3 server
T_ECHO=$((BASE_PORT + 2))   # TCP echo
T_UECHO=$((BASE_PORT + 3))  # UDP echo
T_SINK=$((BASE_PORT + 4))   # UDP sink
R_BULK=$((BASE_PORT + 101))
R_ECHO=$((BASE_PORT + 102))
R_UECHO=$((BASE_PORT + 103))
R_SINK=$((BASE_PORT + 104))
ADMIN_PORT=$((BASE_PORT + 199))

# ---------------------------------------------------------------- work dir, cleanup

WORK=$(mktemp -d /tmp/twbench.XXXXXX)
BIN=$WORK/bin
mkdir -p "$BIN"
STARTED=()   # process-group leaders started by this script

stop_group() {
  local pid=$1 i
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null
}

cleanup() {
  local pid
  [[ -n ${PROF_PID:-} ]] && { kill -INT "$PROF_PID" 2>/dev/null; wait "$PROF_PID" 2>/dev/null; }
  for pid in "${STARTED[@]}"; do
    stop_group "$pid"
  done
  STARTED=()
  if ((KEEP)); then
    log "work files kept in $WORK"
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts "$@" in a process group of its own, pinned to CPU list $1.
# Sets SPAWNED to its pid (the group id).
spawn() {
  local cpus=$1 logf=$2
  shift 2
  setsid nice -n "$NICE" taskset -c "$cpus" "$@" >"$logf" 2>&1 </dev/null &
  SPAWNED=$!
  STARTED+=("$SPAWNED")
}

forget() {
  local pid=$1 keep=() p
  for p in "${STARTED[@]}"; do [[ $p == "$pid" ]] || keep+=("$p"); done
  STARTED=("${keep[@]}")
}

stop_spawned() {
  stop_group "$1"
  wait "$1" 2>/dev/null
  forget "$1"
}

port_busy() { # proto port
  local flag=-ltn
  [[ $1 == udp ]] && flag=-lun
  [[ -n $(ss -H $flag "sport = :$2" 2>/dev/null) ]]
}

wait_ports() { # pid proto:port...
  local pid=$1 item i
  shift
  for item in "$@"; do
    for ((i = 0; i < 100; i++)); do
      port_busy "${item%%:*}" "${item#*:}" && break
      kill -0 "$pid" 2>/dev/null || return 1
      sleep 0.1
    done
    ((i < 100)) || return 1
  done
  return 0
}

# ---------------------------------------------------------------- quiet CPUs

# Percent busy of the CPUs in list $1 over $2 seconds.
cpu_busy() {
  local list=" $(expand_cpus "$1") " a b
  a=$(awk '/^cpu[0-9]/ { print substr($1, 4), $2+$3+$4+$6+$7+$8, $5+$6 }' /proc/stat)
  sleep "$2"
  b=$(awk '/^cpu[0-9]/ { print substr($1, 4), $2+$3+$4+$6+$7+$8, $5+$6 }' /proc/stat)
  paste <(echo "$a") <(echo "$b") | awk -v list="$list" '
    index(list, " " $1 " ") { busy += $5 - $2; idle += $6 - $3 }
    END { printf "%.0f", (busy + idle) ? 100 * busy / (busy + idle) : 0 }'
}

# Busy share of the relay CPUs between cpu_mark and cpu_since.
cpu_mark() { CPU_MARK=$(awk '/^cpu[0-9]/ { print substr($1, 4), $2+$3+$4+$6+$7+$8, $5+$6 }' /proc/stat); }
cpu_since() {
  local list=" $(expand_cpus "$RELAY_CPUS") " now
  now=$(awk '/^cpu[0-9]/ { print substr($1, 4), $2+$3+$4+$6+$7+$8, $5+$6 }' /proc/stat)
  paste <(echo "$CPU_MARK") <(echo "$now") | awk -v list="$list" '
    index(list, " " $1 " ") { busy += $5 - $2; idle += $6 - $3 }
    END { printf "%.0f", (busy + idle) ? 100 * busy / (busy + idle) : 0 }'
}

# Other work on the machine (builds, tests) skews the figures: wait up to $1
# seconds for the relay CPUs to be nearly idle. Sets BUSY to the last reading.
wait_quiet() {
  local limit=$1 t=0
  while :; do
    BUSY=$(cpu_busy "$RELAY_CPUS" 0.5)
    ((BUSY <= 10 || t >= limit)) && break
    ((t == 0)) && log "relay CPUs ${BUSY}% busy with other work; waiting up to ${limit} s"
    sleep 1.5
    t=$((t + 2))
  done
}

# ---------------------------------------------------------------- memory

# Every process in the trees rooted at the given pids.
tree_pids() {
  ps -e -o pid=,ppid= | awk -v roots="$*" '
    BEGIN { n = split(roots, r, " "); for (i = 1; i <= n; i++) keep[r[i]] = 1 }
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      changed = 1
      while (changed) {
        changed = 0
        for (i in pids) { p = pids[i]; if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      }
      for (p in keep) print p
    }'
}

# Memory of a relay in KiB: VmRSS for a single process; for several processes
# (forking or multi-process peers) the sum of PSS, so shared pages count once.
relay_mem_kib() {
  local pids=() p total=0 v
  mapfile -t pids < <(tree_pids "$@")
  # Skip the setsid/taskset wrappers if any survived (they exec, normally).
  if ((${#pids[@]} == 1)); then
    awk '/^VmRSS:/ { print $2 }' "/proc/${pids[0]}/status" 2>/dev/null
    return
  fi
  for p in "${pids[@]}"; do
    v=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
relay_nprocs() { tree_pids "$@" | wc -l; }

# ---------------------------------------------------------------- build tools

build_tools() {
  local t
  for t in echo_srv shortconn pingpong udp_rr udp_flood idleconn; do
    cc -O2 -pthread -o "$BIN/$t" "$BENCH_DIR/tools/$t.c" || { echo "cannot build $t" >&2; exit 1; }
  done
}

# ---------------------------------------------------------------- results

declare -A RES    # "metric|relay" -> number
declare -A NOTE   # "metric|relay" -> footnote text
METRICS=(bulk1 bulk8 short pp50 pp99 udprr udprr4 fl64 fl64loss fl1400 fl1400loss conn idle after)
declare -A LABEL=(
  [bulk1]="TCP bulk, 1 stream (Gbit/s)"
  [bulk8]="TCP bulk, 8 streams (Gbit/s)"
  [short]="Short connections, 64 workers (conn/s)"
  [pp50]="Ping-pong p50, 1 byte (µs)"
  [pp99]="Ping-pong p99, 1 byte (µs)"
  [udprr]="UDP req/resp, 16 sockets × 1 in flight, 64 B (resp/s)"
  [udprr4]="UDP req/resp, 16 sockets × 4 in flight, 64 B (resp/s)"
  [fl64]="UDP flood 64 B, delivered (dgram/s)"
  [fl64loss]="UDP flood 64 B, loss (%)"
  [fl1400]="UDP flood 1400 B, delivered (dgram/s)"
  [fl1400loss]="UDP flood 1400 B, loss (%)"
  [conn]="RSS per idle TCP connection (KiB)"
  [idle]="Idle RSS of the daemon (MiB)"
  [after]="RSS after the run (MiB)"
)
declare -A BETTER=([bulk1]=hi [bulk8]=hi [short]=hi [pp50]=lo [pp99]=lo [udprr]=hi [udprr4]=hi [fl64]=hi
  [fl64loss]=lo [fl1400]=hi [fl1400loss]=lo [conn]=lo [idle]=lo [after]=lo)
declare -A FMT=([bulk1]=%.2f [bulk8]=%.2f [short]=%.0f [pp50]=%.1f [pp99]=%.1f [udprr]=%.0f [udprr4]=%.0f
  [fl64]=%.0f [fl64loss]=%.1f [fl1400]=%.0f [fl1400loss]=%.1f [conn]=%.2f [idle]=%.2f [after]=%.2f)

put() { RES["$1|$2"]=$3; }
# True when value $3 beats what metric $1 of relay $2 holds (or nothing is held).
beats() {
  local old=${RES["$1|$2"]:-}
  [[ -z $old ]] && return 0
  if [[ ${BETTER[$1]} == hi ]]; then awk -v a="$3" -v b="$old" 'BEGIN { exit !(a > b) }'
  else awk -v a="$3" -v b="$old" 'BEGIN { exit !(a < b) }'; fi
}
# Keeps the best of repeated measurements.
put_best() { beats "$@" && put "$@"; return 0; }
get() { echo "${RES["$1|$2"]:-}"; }
kv() { sed -n "s/.*\b$1=\([-0-9.e+]*\).*/\1/p" <<<"$2" | head -1; }
calc() { awk "BEGIN { printf \"%.6g\", $* }"; }

# ---------------------------------------------------------------- target servers

start_targets() {
  spawn "$IPERF_SRV_CPU" "$WORK/iperf3-server.log" iperf3 -s -p "$T_BULK" -B 127.0.0.1
  IPERF_PID=$SPAWNED
  spawn "$ECHO_CPUS" "$WORK/echo.log" "$BIN/echo_srv" -t "$T_ECHO" -u "$T_UECHO" -n "$ECHO_THREADS" -T 1800
  ECHO_PID=$SPAWNED
  wait_ports "$IPERF_PID" "tcp:$T_BULK" || { echo "iperf3 server did not start" >&2; exit 1; }
  wait_ports "$ECHO_PID" "tcp:$T_ECHO" "udp:$T_UECHO" || { echo "echo server did not start" >&2; exit 1; }
}

# ---------------------------------------------------------------- relays

# Each start_X sets RELAY_PID (group leader), RELAY_ROOTS (pids whose process
# trees make up the relay), HAS_UDP, and the listen ports L_*.
set_relay_ports() { L_BULK=$R_BULK; L_ECHO=$R_ECHO; L_UECHO=$R_UECHO; L_SINK=$R_SINK; }

start_direct() {
  L_BULK=$T_BULK; L_ECHO=$T_ECHO; L_UECHO=$T_UECHO; L_SINK=$T_SINK
  RELAY_PID=""; RELAY_ROOTS=""; HAS_UDP=1
}

start_tarnwick() {
  set_relay_ports
  HAS_UDP=1
  # No -c: the daemon runs on defaults from the command line and writes no
  # configuration file. Limits raised so 5,000 idle connections fit.
  spawn "$RELAY_CPUS" "$WORK/tarnwick.log" "$TARNWICK" -p "$ADMIN_PORT" -smc 20000 -gpmc 20000 \
    "tcp@127.0.0.1:${R_BULK}to127.0.0.1:${T_BULK}" \
    "tcp@127.0.0.1:${R_ECHO}to127.0.0.1:${T_ECHO}" \
    "udp@127.0.0.1:${R_UECHO}to127.0.0.1:${T_UECHO}" \
    "udp@127.0.0.1:${R_SINK}to127.0.0.1:${T_SINK}"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_socat() {
  set_relay_ports
  HAS_UDP=1
  local pids=()
  # One socat per forward; TCP forks a child per connection, UDP a child per
  # client address (idle children leave after 20 s).
  spawn "$RELAY_CPUS" "$WORK/socat-bulk.log" socat -b 65536 \
    "TCP4-LISTEN:$R_BULK,bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay" "TCP4:127.0.0.1:$T_BULK,nodelay"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/socat-echo.log" socat -b 65536 \
    "TCP4-LISTEN:$R_ECHO,bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay" "TCP4:127.0.0.1:$T_ECHO,nodelay"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/socat-uecho.log" socat -T 20 -b 65536 \
    "UDP4-LISTEN:$R_UECHO,bind=127.0.0.1,fork,reuseaddr" "UDP4:127.0.0.1:$T_UECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/socat-sink.log" socat -T 20 -b 65536 \
    "UDP4-LISTEN:$R_SINK,bind=127.0.0.1,fork,reuseaddr" "UDP4:127.0.0.1:$T_SINK"
  pids+=("$SPAWNED")
  RELAY_PID="${pids[*]}"; RELAY_ROOTS="${pids[*]}"
}

start_haproxy() {
  set_relay_ports
  HAS_UDP=0  # haproxy does not relay UDP
  cat >"$WORK/haproxy.cfg" <<EOF
global
    nbthread $NRELAY
    maxconn 6000
defaults
    mode tcp
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    option splice-request
    option splice-response
    maxconn 6000
listen bulk
    bind 127.0.0.1:$R_BULK
    server s1 127.0.0.1:$T_BULK
listen echo
    bind 127.0.0.1:$R_ECHO
    server s1 127.0.0.1:$T_ECHO
EOF
  spawn "$RELAY_CPUS" "$WORK/haproxy.log" haproxy -db -f "$WORK/haproxy.cfg"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_nginx() {
  set_relay_ports
  HAS_UDP=1
  mkdir -p "$WORK/nginx"
  cat >"$WORK/nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes $NRELAY;
worker_rlimit_nofile 20000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log error;
events { worker_connections 8000; use epoll; }
stream {
    proxy_timeout 120s;
    server { listen 127.0.0.1:$R_BULK reuseport; proxy_pass 127.0.0.1:$T_BULK; }
    server { listen 127.0.0.1:$R_ECHO reuseport; proxy_pass 127.0.0.1:$T_ECHO; }
    server { listen 127.0.0.1:$R_UECHO udp reuseport; proxy_pass 127.0.0.1:$T_UECHO; proxy_timeout 20s; }
    server { listen 127.0.0.1:$R_SINK udp reuseport; proxy_pass 127.0.0.1:$T_SINK; proxy_timeout 20s; }
}
EOF
  spawn "$RELAY_CPUS" "$WORK/nginx.log" nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_rinetd() {
  set_relay_ports
  HAS_UDP=1
  cat >"$WORK/rinetd.conf" <<EOF
pidlogfile $WORK/rinetd.pid
127.0.0.1 $R_BULK 127.0.0.1 $T_BULK
127.0.0.1 $R_ECHO 127.0.0.1 $T_ECHO
127.0.0.1 $R_UECHO/udp 127.0.0.1 $T_UECHO/udp [timeout=20]
127.0.0.1 $R_SINK/udp 127.0.0.1 $T_SINK/udp [timeout=20]
EOF
  spawn "$RELAY_CPUS" "$WORK/rinetd.log" rinetd -f -c "$WORK/rinetd.conf"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_pen() {
  set_relay_ports
  HAS_UDP=1
  local pids=()
  # One pen per forward; -r: no client tracking, -x: connection table size.
  spawn "$RELAY_CPUS" "$WORK/pen-bulk.log" pen -f -r -x 6000 "127.0.0.1:$R_BULK" "127.0.0.1:$T_BULK"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/pen-echo.log" pen -f -r -x 6000 "127.0.0.1:$R_ECHO" "127.0.0.1:$T_ECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/pen-uecho.log" pen -U -f -r "127.0.0.1:$R_UECHO" "127.0.0.1:$T_UECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/pen-sink.log" pen -U -f -r "127.0.0.1:$R_SINK" "127.0.0.1:$T_SINK"
  pids+=("$SPAWNED")
  RELAY_PID="${pids[*]}"; RELAY_ROOTS="${pids[*]}"
}

stop_relay() {
  local p
  for p in $RELAY_PID; do stop_spawned "$p"; done
  RELAY_PID=""
}

relay_alive() {
  local p
  for p in $RELAY_PID; do kill -0 "$p" 2>/dev/null || return 1; done
  return 0
}

# ---------------------------------------------------------------- profiling

PROF_PID=""
prof_start() { # relay test
  cpu_mark
  PROF_NAME="$1-$2"
  ((PROFILE)) || return 0
  [[ -n $RELAY_PID ]] || return 0
  perf record -q -a -C "$RELAY_CPUS" -F 1999 -g -o "$WORK/perf-$PROF_NAME.data" \
    >"$WORK/perf-$PROF_NAME.log" 2>&1 &
  PROF_PID=$!
  sleep 0.3
}
prof_stop() {
  log "$PROF_NAME: relay CPUs $(cpu_since)% busy"
  [[ -n $PROF_PID ]] || return 0
  kill -INT "$PROF_PID" 2>/dev/null
  wait "$PROF_PID" 2>/dev/null
  PROF_PID=""
  mkdir -p "$PROF_DIR"
  local data="$WORK/perf-$PROF_NAME.data" f="$PROF_DIR/$PROF_NAME.txt"
  {
    echo "# $PROF_NAME: perf cpu-clock samples on the relay CPUs ($RELAY_CPUS), all processes"
    echo "## by command"
    perf report -i "$data" --stdio --no-children -F overhead,comm --percent-limit 0.5 -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$'
    echo "## by symbol (self)"
    perf report -i "$data" --stdio --no-children -F overhead,comm,dso,sym --percent-limit 0.4 -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/ *$//'
    echo "## by symbol, including callees (top)"
    perf report -i "$data" --stdio --children --sort comm,sym --percent-limit 3 -g none 2>/dev/null |
      grep -v '^#' | grep -v '^$' | sed 's/ *$//'
  } >"$f"
  log "profile written to $PROF_DIR/$PROF_NAME.txt"
}

# ---------------------------------------------------------------- tests

run_tool() { # seconds-limit cmd...  (on the client CPUs)
  local limit=$1
  shift
  timeout -k 3 "$limit" nice -n "$NICE" taskset -c "$CLIENT_CPUS" "$@" 2>>"$WORK/tools.err"
}

t_bulk() { # relay streams metric
  local r=$1 n=$2 m=$3 omit=() out bps
  ((QUICK)) || omit=(-O 1)
  out=$(run_tool $((DUR + 20)) iperf3 -c 127.0.0.1 -p "$L_BULK" -t "$DUR" "${omit[@]}" -P "$n" -J --connect-timeout 3000)
  bps=$(jq -r '.end.sum_received.bits_per_second // empty' <<<"$out" 2>/dev/null)
  if [[ -n $bps ]]; then
    put_best "$m" "$r" "$(calc "$bps / 1e9")"
  else
    NOTE["$m|$r"]="iperf3 failed: $(jq -r '.error // empty' <<<"$out" 2>/dev/null | head -c 80)"
    warn "$r: bulk $n stream(s) failed"
  fi
}

t_short() {
  local r=$1 out rate err
  out=$(run_tool $((DUR + 20)) "$BIN/shortconn" -c "127.0.0.1:$L_ECHO" -w 64 -t "$CLIENT_THREADS" -d "$DUR")
  rate=$(kv rate "$out"); err=$(kv errors "$out")
  [[ -n $rate ]] && put_best short "$r" "$rate"
  [[ -n $err && $err != 0 ]] && NOTE["short|$r"]="$err failed connections"
  log "$r: short connections: $out"
}

t_pingpong() {
  local r=$1 out
  out=$(timeout -k 3 $((DUR * 2 + 20)) nice -n "$NICE" taskset -c "${CCPU[0]}" "$BIN/pingpong" -c "127.0.0.1:$L_ECHO" \
    -n "$PP_ITERS" -d $((DUR * 2)) 2>>"$WORK/tools.err")
  # p50 and p99 come from the same run: the one with the best p99.
  if [[ -n $(kv p99 "$out") ]] && beats pp99 "$r" "$(kv p99 "$out")"; then
    put pp50 "$r" "$(kv p50 "$out")"
    put pp99 "$r" "$(kv p99 "$out")"
  fi
  log "$r: ping-pong: $out"
}

t_udprr() { # relay window metric
  local r=$1 w=$2 m=$3 out lost
  out=$(run_tool $((DUR + 20)) "$BIN/udp_rr" -c "127.0.0.1:$L_UECHO" -k 16 -t 2 -W "$w" -d "$DUR")
  [[ -n $(kv rate "$out") ]] && put_best "$m" "$r" "$(kv rate "$out")"
  lost=$(kv lost "$out")
  [[ -n $lost && $lost != 0 ]] && NOTE["$m|$r"]="$lost requests timed out"
  log "$r: udp req/resp, $w in flight per socket: $out"
}

t_flood() { # relay size metric
  local r=$1 size=$2 m=$3 sink out sent secs recv
  spawn "$ECHO_CPUS" "$WORK/sink.out" "$BIN/udp_flood" sink -l "$T_SINK" -t "$ECHO_THREADS" -T $((DUR + 30))
  sink=$SPAWNED
  wait_ports "$sink" "udp:$T_SINK" || { warn "sink did not start"; stop_spawned "$sink"; return; }
  out=$(run_tool $((DUR + 20)) "$BIN/udp_flood" send -c "127.0.0.1:$L_SINK" -s "$size" -d "$DUR" -k 4 -t "$CLIENT_THREADS")
  sleep 0.5   # let what the relay still queues arrive
  kill -TERM "$sink" 2>/dev/null
  wait "$sink" 2>/dev/null
  forget "$sink"
  sent=$(kv sent "$out"); secs=$(kv secs "$out"); recv=$(kv received "$(cat "$WORK/sink.out")")
  if [[ -n $sent && -n $recv && $sent != 0 ]] && beats "$m" "$r" "$(calc "$recv / $secs")"; then
    put "$m" "$r" "$(calc "$recv / $secs")"
    put "${m}loss" "$r" "$(calc "100 * (1 - $recv / $sent)")"
  fi
  log "$r: udp flood ${size} B: $out, received=$recv"
}

t_idle_conns() {
  local r=$1 before after out pid open i
  before=$(relay_mem_kib $RELAY_ROOTS)
  spawn "${CCPU[0]}" "$WORK/idle.out" "$BIN/idleconn" -c "127.0.0.1:$L_ECHO" -n "$CONNS" -p 200 -T 180 -O 90
  pid=$SPAWNED
  for ((i = 0; i < 1000; i++)); do
    grep -q '^ready' "$WORK/idle.out" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  sleep 1
  after=$(relay_mem_kib $RELAY_ROOTS)
  local fds=""
  (($(relay_nprocs $RELAY_ROOTS) == 1)) && fds=", $(ls "/proc/$RELAY_ROOTS/fd" 2>/dev/null | wc -l) open descriptors"
  out=$(grep '^ready' "$WORK/idle.out")
  open=$(kv open "$out")
  if [[ -n $open && $open -gt 0 && -n $before && -n $after ]]; then
    put conn "$r" "$(calc "($after - $before) / $open")"
    ((open < CONNS)) && NOTE["conn|$r"]="only $open of $CONNS connections opened"
  else
    NOTE["conn|$r"]="idle connections failed"
  fi
  log "$r: idle connections: $out, memory ${before} KiB -> ${after} KiB ($(relay_nprocs $RELAY_ROOTS) processes$fds)"
  stop_spawned "$pid"
}

bench_relay() {
  local r=$1 mem n
  log "=== $r"
  wait_quiet $((QUICK ? 3 : 10))
  if ((BUSY > 10)); then
    NOTE["bulk1|$r"]="other work had the relay CPUs ${BUSY}% busy just before its tests (they run at nice $NICE)"
    warn "relay CPUs still ${BUSY}% busy; going on"
  fi
  "start_$r"
  if [[ -n $RELAY_PID ]]; then
    local specs=("tcp:$L_BULK" "tcp:$L_ECHO")
    ((HAS_UDP)) && specs+=("udp:$L_UECHO" "udp:$L_SINK")
    if ! wait_ports "${RELAY_PID%% *}" "${specs[@]}"; then
      warn "$r did not start; see its log below"
      tail -5 "$WORK/$r"*.log >&2 2>/dev/null
      NOTE["bulk1|$r"]="did not start"
      stop_relay
      return
    fi
    sleep 1
    mem=$(relay_mem_kib $RELAY_ROOTS)
    n=$(relay_nprocs $RELAY_ROOTS)
    put idle "$r" "$(calc "$mem / 1024")"
    ((n > 1)) && NOTE["idle|$r"]="PSS summed over $n processes"
    if [[ $r == tarnwick ]]; then
      NOTE["idle|$r"]=$(awk '/^RssAnon:/ { a = $2 } /^RssFile:/ { f = $2 }
        END { printf "%d KiB anonymous, %d KiB file-backed (program and shared libraries)", a, f }' \
        "/proc/$RELAY_PID/status")
    fi
  fi
  local k
  for ((k = 0; k < REPEAT; k++)); do
    prof_start "$r" bulk1; t_bulk "$r" 1 bulk1; prof_stop
    prof_start "$r" bulk8; t_bulk "$r" 8 bulk8; prof_stop
    prof_start "$r" short; t_short "$r"; prof_stop
    sleep 0.5
    prof_start "$r" pingpong; t_pingpong "$r"; prof_stop
    if ((HAS_UDP)); then
      prof_start "$r" udprr; t_udprr "$r" 1 udprr; prof_stop
      prof_start "$r" udprr4; t_udprr "$r" 4 udprr4; prof_stop
      prof_start "$r" flood64; t_flood "$r" 64 fl64; prof_stop
      prof_start "$r" flood1400; t_flood "$r" 1400 fl1400; prof_stop
    fi
  done
  if [[ -n $RELAY_PID ]]; then
    sleep 1
    t_idle_conns "$r"
    sleep 2
    mem=$(relay_mem_kib $RELAY_ROOTS)
    put after "$r" "$(calc "$mem / 1024")"
    relay_alive || NOTE["after|$r"]="relay process died during the run"
    stop_relay
  fi
}

# ---------------------------------------------------------------- report

fmtv() { # metric value
  [[ -z $2 ]] && { echo "n/a"; return; }
  # shellcheck disable=SC2059
  printf "${FMT[$1]}" "$2"
}

PEERS=(socat haproxy nginx rinetd pen)

best_peer() { # metric -> "name value"
  local m=$1 p v best="" bestv=""
  for p in "${PEERS[@]}"; do
    [[ " $RELAYS " == *" $p "* ]] || continue
    v=$(get "$m" "$p")
    [[ -z $v ]] && continue
    if [[ -z $bestv ]] || { [[ ${BETTER[$m]} == hi ]] && awk "BEGIN{exit !($v > $bestv)}"; } ||
      { [[ ${BETTER[$m]} == lo ]] && awk "BEGIN{exit !($v < $bestv)}"; }; then
      best=$p; bestv=$v
    fi
  done
  echo "$best $bestv"
}

ratio() { # a b -> a/b formatted, or n/a
  [[ -z $1 || -z $2 ]] && { echo "n/a"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2fx", a / b }'
}

render() {
  local m r cols=() line best bname bval tw dir notes=() k
  local relays=()
  read -ra relays <<<"$RELAYS"
  echo "## Relay benchmark"
  echo
  echo "- Machine: $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(free -g | awk '/^Mem:/ {print $2}') GiB RAM, kernel $(uname -r)"
  echo "- Relay CPUs: $RELAY_CPUS ($NRELAY); target servers: $SERVER_CPUS; load clients: $CLIENT_CPUS${CPU_NOTE:+ ($CPU_NOTE)}"
  echo "- Mode: $( ((QUICK)) && echo quick || echo full ), $DUR s per test$( ((REPEAT > 1)) && echo ", best of $REPEAT"), $CONNS idle connections, nice $NICE, $(date '+%Y-%m-%d %H:%M')"
  echo "- tarnwick: $TARNWICK_DESC"
  echo "- Peers: $PEER_VERSIONS"
  echo "- Load average at start / end: $LOAD_START / $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  line="| Metric |"
  for r in "${relays[@]}"; do line+=" $r |"; done
  line+=" best peer | tarnwick ÷ best peer | tarnwick ÷ direct |"
  echo "$line"
  line="|---|"
  for r in "${relays[@]}"; do line+="---:|"; done
  line+="---|---:|---:|"
  echo "$line"
  for m in "${METRICS[@]}"; do
    line="| ${LABEL[$m]} |"
    for r in "${relays[@]}"; do
      k="$m|$r"
      line+=" $(fmtv "$m" "$(get "$m" "$r")")"
      if [[ -n ${NOTE[$k]:-} ]]; then
        notes+=("$r, ${LABEL[$m]}: ${NOTE[$k]}")
        line+=" [${#notes[@]}]"
      fi
      line+=" |"
    done
    read -r bname bval <<<"$(best_peer "$m")"
    tw=$(get "$m" tarnwick)
    dir=$(get "$m" direct)
    if [[ $m == *loss ]]; then
      # Loss is compared as a difference in percentage points.
      local dbest="n/a" ddir="n/a"
      [[ -n $tw && -n $bval ]] && dbest=$(awk -v a="$tw" -v b="$bval" 'BEGIN { printf "%+.1f pp", a - b }')
      [[ -n $tw && -n $dir ]] && ddir=$(awk -v a="$tw" -v b="$dir" 'BEGIN { printf "%+.1f pp", a - b }')
      line+=" ${bname:-n/a} | $dbest | $ddir |"
    else
      local rd="n/a"
      [[ $m != conn && $m != idle && $m != after ]] && rd=$(ratio "$tw" "$dir")
      line+=" ${bname:-n/a} | $(ratio "$tw" "$bval") | $rd |"
    fi
    echo "$line"
  done
  echo
  echo "Higher is better for rates and throughput, lower for latency, loss and memory."
  echo "Memory: VmRSS of the daemon; for multi-process peers (socat forks per connection, nginx"
  echo "master+workers, one pen and one socat per forward) the sum of PSS over all their processes."
  echo "haproxy has no UDP relay. Loss columns compare percentage points. pen allocates its"
  echo "connection table (-x 6000) at start, so its growth per connection is near zero and the"
  echo "cost shows in its idle RSS instead."
  if ((${#notes[@]})); then
    echo
    local i
    for i in "${!notes[@]}"; do echo "[$((i + 1))] ${notes[$i]}"; done
  fi
  echo
  render_targets
}

check() { # description ok(0/1) detail
  local mark="MISSED"
  (($2)) && mark="met"
  echo "| $1 | $mark | $3 |"
}

render_targets() {
  [[ " $RELAYS " == *" tarnwick "* ]] || return
  echo "### Targets (tarnwick against the best peer of this run)"
  echo
  echo "| Target | Result | Figures |"
  echo "|---|---|---|"
  local m bname bval tw ok factor desc
  for item in "bulk1:1:TCP bulk 1 stream ≥ best peer" "bulk8:1:TCP bulk 8 streams ≥ best peer" \
    "short:1:Short connections/s ≥ best peer" "pp99:1:Ping-pong p99 ≤ best peer" \
    "udprr:2:UDP req/resp (1 in flight per socket) ≥ 2x best peer" \
    "udprr4:2:UDP req/resp (4 in flight per socket) ≥ 2x best peer" "fl64:1.5:UDP flood 64 B delivered ≥ 1.5x best peer" \
    "fl1400:1.5:UDP flood 1400 B delivered ≥ 1.5x best peer"; do
    m=${item%%:*}; factor=${item#*:}; factor=${factor%%:*}; desc=${item#*:*:}
    read -r bname bval <<<"$(best_peer "$m")"
    tw=$(get "$m" tarnwick)
    if [[ -z $tw || -z $bval ]]; then
      check "$desc" 0 "no figure (tarnwick ${tw:-n/a}, best peer ${bval:-n/a})"
      continue
    fi
    if [[ ${BETTER[$m]} == hi ]]; then
      ok=$(awk -v a="$tw" -v b="$bval" -v f="$factor" 'BEGIN { print (a >= f * b) ? 1 : 0 }')
    else
      ok=$(awk -v a="$tw" -v b="$bval" -v f="$factor" 'BEGIN { print (a <= f * b) ? 1 : 0 }')
    fi
    check "$desc" "$ok" "tarnwick $(fmtv "$m" "$tw"), $bname $(fmtv "$m" "$bval") ($(ratio "$tw" "$bval"))"
  done
  for m in fl64loss fl1400loss; do
    read -r bname bval <<<"$(best_peer "$m")"
    tw=$(get "$m" tarnwick)
    if [[ -z $tw || -z $bval ]]; then
      check "${LABEL[$m]} ≤ best peer" 0 "no figure"
      continue
    fi
    ok=$(awk -v a="$tw" -v b="$bval" 'BEGIN { print (a <= b + 0.05) ? 1 : 0 }')
    check "${LABEL[$m]%% (*} ≤ best peer" "$ok" "tarnwick $(fmtv "$m" "$tw") %, $bname $(fmtv "$m" "$bval") %"
  done
  tw=$(get conn tarnwick); bval=$(get conn haproxy)
  if [[ -n $tw && -n $bval ]]; then
    ok=$(awk -v a="$tw" -v b="$bval" 'BEGIN { print (a <= b / 2) ? 1 : 0 }')
    check "RSS per idle connection ≤ half of haproxy's" "$ok" "tarnwick $(fmtv conn "$tw") KiB, haproxy $(fmtv conn "$bval") KiB"
  else
    check "RSS per idle connection ≤ half of haproxy's" 0 "no figure (tarnwick ${tw:-n/a}, haproxy ${bval:-n/a})"
  fi
  tw=$(get idle tarnwick)
  if [[ -n $tw ]]; then
    ok=$(awk -v a="$tw" 'BEGIN { print (a <= 8) ? 1 : 0 }')
    check "Idle RSS ≤ 8 MiB" "$ok" "tarnwick $(fmtv idle "$tw") MiB"
  else
    check "Idle RSS ≤ 8 MiB" 0 "no figure"
  fi
}

write_tsv() {
  local m r
  {
    printf 'metric'
    for r in $RELAYS; do printf '\t%s' "$r"; done
    printf '\n'
    for m in "${METRICS[@]}"; do
      printf '%s' "$m"
      for r in $RELAYS; do printf '\t%s' "$(get "$m" "$r")"; done
      printf '\n'
    done
  } >"$1"
}

# ---------------------------------------------------------------- main

missing=()
for r in $RELAYS; do
  case $r in
    direct) ;;
    tarnwick) ;;
    socat|haproxy|nginx|rinetd|pen) command -v "$r" >/dev/null || missing+=("$r") ;;
    *) echo "unknown relay $r" >&2; exit 2 ;;
  esac
done
for t in iperf3 jq cc taskset ss; do command -v "$t" >/dev/null || missing+=("$t"); done
if ((${#missing[@]})); then
  echo "missing: ${missing[*]} (run bench/setup.sh)" >&2
  exit 1
fi
if [[ " $RELAYS " == *" tarnwick "* ]]; then
  if [[ -z $TARNWICK ]]; then
    for c in "$REPO_DIR/build-bench/tarnwick" "$REPO_DIR/build/tarnwick"; do
      [[ -x $c ]] && { TARNWICK=$c; break; }
    done
  fi
  [[ -n $TARNWICK && -x $TARNWICK ]] || { echo "no tarnwick binary (use --tarnwick PATH)" >&2; exit 1; }
  TARNWICK_DESC="${TARNWICK#"$REPO_DIR"/} (commit $(git -C "$REPO_DIR" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$REPO_DIR" diff --quiet 2>/dev/null || echo ', with local changes'))"
else
  TARNWICK_DESC="not run"
fi
PEER_VERSIONS=$(for p in socat haproxy nginx rinetd pen iperf3; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null) && printf '%s %s, ' "$p" "$v"
done | sed 's/, $//')

ulimit -n "$(ulimit -Hn)" 2>/dev/null
if (($(ulimit -n) < 2 * CONNS + 1000)); then
  warn "open-file limit $(ulimit -n) is low for $CONNS idle connections"
fi

for p in "$T_BULK" "$T_ECHO" "$R_BULK" "$R_ECHO" "$ADMIN_PORT"; do
  port_busy tcp "$p" && { echo "TCP port $p is in use (try --base-port)" >&2; exit 1; }
done
for p in "$T_UECHO" "$T_SINK" "$R_UECHO" "$R_SINK"; do
  port_busy udp "$p" && { echo "UDP port $p is in use (try --base-port)" >&2; exit 1; }
done

if [[ -z $OUT ]]; then
  mkdir -p "$BENCH_DIR/results"
  OUT="$BENCH_DIR/results/$(date +%Y%m%d-%H%M%S)$( ((QUICK)) && echo -quick).md"
fi
PROF_DIR="${OUT%.md}-profiles"
if ((PROFILE)); then
  command -v perf >/dev/null || { echo "--profile needs perf (apt-get install linux-perf)" >&2; exit 1; }
fi
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
log "relay CPUs $RELAY_CPUS, servers $SERVER_CPUS, clients $CLIENT_CPUS; $DUR s per test; work dir $WORK"
build_tools
start_targets

for r in $RELAYS; do
  bench_relay "$r"
done

report=$(render)
printf '%s\n' "$report"
printf '%s\n' "$report" >"$OUT"
write_tsv "${OUT%.md}.tsv"
log "results written to $OUT (raw figures in ${OUT%.md}.tsv)"
