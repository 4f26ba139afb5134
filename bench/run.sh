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
#                [--rounds N] [--round-secs SECS] [--round-trips N] [--only-rounds]
#
# Two phases. First each relay alone, one after the other: TCP bulk, short
# connections, UDP flood and memory. Then the latency tests (ping-pong, UDP
# request/response with 1 and 4 in flight) in alternating rounds: all relays
# run at once on the relay CPUs, one carries load at a time, in an order
# shuffled per test and round, so that a noisy stretch of the shared machine
# hits every relay alike; the report gives, per peer, the median of the
# per-round ratios tarnwick / peer and their spread. Every test also gives
# the relay's CPU time (user+system of its processes) per operation.
#
# --quick: 1 s per phase-one test, 1,000 idle connections, rounds of 0.4 s
# tests and 3,000 ping-pong round trips (about 3 minutes, 5 on a busy
# machine); the full run takes about 18 minutes.
#
# --rounds N (default 10) alternating rounds; --round-secs (default 2, quick
# 0.4) per UDP request/response test in a round; --round-trips (default 20000,
# quick 3000) ping-pong round trips per round, after 1,000 (quick 200) not
# counted; --only-rounds skips phase one.
#
# --repeat N runs every phase-one test N times and keeps the best figure of
# each (for a machine with other work on it; that phase takes N times as long).
#
# --nice N (default -19 as root, else 0) runs the relays, servers and load
# tools at that nice level so that other work on the machine (builds, tests)
# takes little CPU from them; it applies to every relay alike.
#
# --profile records each phase-one test, and after the rounds each round test
# once more for every relay, with perf (system-wide on the relay CPUs, so the
# kernel work done for the relay counts too) and counts the relay's system
# calls and context switches per operation; it writes a flat profile per relay
# and test next to the results file. Best used with a few relays, e.g.
# --relays "tarnwick nginx pen" --only-rounds.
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
ROUNDS=10
ROUND_SECS=""
ROUND_TRIPS=""
ONLY_ROUNDS=0
NICE=$(( $(id -u) == 0 ? -19 : 0 ))

usage() {
  sed -n '2,47p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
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
    --rounds) ROUNDS=$2; shift ;;
    --round-secs) ROUND_SECS=$2; shift ;;
    --round-trips) ROUND_TRIPS=$2; shift ;;
    --only-rounds) ONLY_ROUNDS=1 ;;
    -h|--help) usage 0 ;;
    *) echo "unknown option $1" >&2; usage 2 ;;
  esac
  shift
done

if ((QUICK)); then
  DUR=${DURATION:-1}
  ROUND_SECS=${ROUND_SECS:-0.4}
  ROUND_TRIPS=${ROUND_TRIPS:-3000}
  PP_WARM=200
  ((CONNS == 5000)) && CONNS=1000
else
  DUR=${DURATION:-5}
  ROUND_SECS=${ROUND_SECS:-2}
  ROUND_TRIPS=${ROUND_TRIPS:-20000}
  PP_WARM=1000
fi
((ROUNDS >= 1)) || { echo "--rounds must be at least 1" >&2; exit 2; }
CLK_TCK=$(getconf CLK_TCK)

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
  [[ -n ${PROF_PID:-} ]] && { kill -INT "$PROF_PID" "$STAT_PID" 2>/dev/null; wait "$PROF_PID" "$STAT_PID" 2>/dev/null; }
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

# ---------------------------------------------------------------- CPU per operation

# CPU time (user + system, in clock ticks) of every process in the trees
# rooted at the given pids, with what their reaped children used (socat's
# per-connection children end inside the test). Empty for no pids.
relay_ticks() {
  (($#)) || return 0
  local p total=0 v
  for p in $(tree_pids "$@"); do
    # Fields after the command name: utime, stime, cutime, cstime are 12-15.
    v=$(awk '{ sub(/^.*\) /, ""); print $12 + $13 + $14 + $15 }' "/proc/$p/stat" 2>/dev/null)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Relay CPU is summed over every run of a test (repeats, rounds) and divided
# by every operation of those runs: ticks are 10 ms, so short runs alone would
# be coarse.
declare -A CPU_T CPU_N   # "metric|relay" -> ticks, operations
declare -A CPU_SCALE=([cpubulk1]=1e12 [cpubulk8]=1e12 [cpushort]=1e6 [cpupp]=1e6 [cpuudprr]=1e6
  [cpuudprr4]=1e6 [cpufl64]=1e6 [cpufl1400]=1e6)
cpu_add() { # metric relay ticks operations
  [[ -n $3 && -n $4 ]] || return 0
  awk -v n="$4" 'BEGIN { exit !(n > 0) }' || return 0
  CPU_T["$1|$2"]=$((${CPU_T["$1|$2"]:-0} + $3))
  CPU_N["$1|$2"]=$(calc "${CPU_N["$1|$2"]:-0} + $4")
}
# CPU seconds per operation, scaled (µs per operation, ms per GB).
cpu_per_op() { # ticks operations scale
  awk -v t="$1" -v n="$2" -v hz="$CLK_TCK" -v f="$3" 'BEGIN { if (n > 0) printf "%.6g", t / hz / n * f }'
}
cpu_fill() {
  local k
  for k in "${!CPU_T[@]}"; do
    put "${k%%|*}" "${k#*|}" "$(cpu_per_op "${CPU_T[$k]}" "${CPU_N[$k]}" "${CPU_SCALE[${k%%|*}]}")"
  done
}

# Steal time (CPU the hypervisor gave to other guests) on the relay CPUs.
steal_read() {
  awk -v list=" $(expand_cpus "$RELAY_CPUS") " '/^cpu[0-9]/ && index(list, " " substr($1, 4) " ") {
    for (i = 2; i <= 9; i++) total += $i; steal += $9 } END { print steal, total }' /proc/stat
}
steal_pct() { # "steal total" at start, at end
  local a=($1) b=($2)
  awk -v s=$((b[0] - a[0])) -v t=$((b[1] - a[1])) 'BEGIN { printf "%.1f", (t > 0 ? 100 * s / t : 0) }'
}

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
METRICS=(bulk1 cpubulk1 bulk8 cpubulk8 short cpushort pp50 pp99 cpupp udprr cpuudprr udprr4 cpuudprr4
  fl64 fl64loss cpufl64 fl1400 fl1400loss cpufl1400 conn idle after)
declare -A LABEL=(
  [bulk1]="TCP bulk, 1 stream (Gbit/s)"
  [cpubulk1]="TCP bulk, 1 stream: relay CPU (ms per GB)"
  [bulk8]="TCP bulk, 8 streams (Gbit/s)"
  [cpubulk8]="TCP bulk, 8 streams: relay CPU (ms per GB)"
  [short]="Short connections, 64 workers (conn/s)"
  [cpushort]="Short connections: relay CPU (µs per connection)"
  [pp50]="Ping-pong p50, 1 byte (µs)"
  [pp99]="Ping-pong p99, 1 byte (µs)"
  [cpupp]="Ping-pong: relay CPU (µs per round trip)"
  [udprr]="UDP req/resp, 16 sockets × 1 in flight, 64 B (resp/s)"
  [cpuudprr]="UDP req/resp, 1 in flight: relay CPU (µs per round trip)"
  [udprr4]="UDP req/resp, 16 sockets × 4 in flight, 64 B (resp/s)"
  [cpuudprr4]="UDP req/resp, 4 in flight: relay CPU (µs per round trip)"
  [fl64]="UDP flood 64 B, delivered (dgram/s)"
  [fl64loss]="UDP flood 64 B, loss (%)"
  [cpufl64]="UDP flood 64 B: relay CPU (µs per delivered datagram)"
  [fl1400]="UDP flood 1400 B, delivered (dgram/s)"
  [fl1400loss]="UDP flood 1400 B, loss (%)"
  [cpufl1400]="UDP flood 1400 B: relay CPU (µs per delivered datagram)"
  [conn]="RSS per idle TCP connection (KiB)"
  [idle]="Idle RSS of the daemon (MiB)"
  [after]="RSS after the run (MiB)"
)
declare -A BETTER=([bulk1]=hi [bulk8]=hi [short]=hi [pp50]=lo [pp99]=lo [udprr]=hi [udprr4]=hi [fl64]=hi
  [fl64loss]=lo [fl1400]=hi [fl1400loss]=lo [conn]=lo [idle]=lo [after]=lo)
declare -A FMT=([bulk1]=%.2f [bulk8]=%.2f [short]=%.0f [pp50]=%.1f [pp99]=%.1f [udprr]=%.0f [udprr4]=%.0f
  [fl64]=%.0f [fl64loss]=%.1f [fl1400]=%.0f [fl1400loss]=%.1f [conn]=%.2f [idle]=%.2f [after]=%.2f)
for m in cpubulk1 cpubulk8; do BETTER[$m]=lo; FMT[$m]=%.0f; done
for m in cpushort cpupp cpuudprr cpuudprr4 cpufl64 cpufl1400; do BETTER[$m]=lo; FMT[$m]=%.2f; done
# Measured in the alternating rounds: the table shows each relay's median
# (CPU: total over the rounds) and the medians of the per-round ratios.
declare -A ROUNDM=([pp50]=1 [pp99]=1 [cpupp]=1 [udprr]=1 [cpuudprr]=1 [udprr4]=1 [cpuudprr4]=1)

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
# Listen ports of the relay being started: PORT_OFF apart for each relay of the
# rounds, where all of them run at once.
set_relay_ports() {
  L_BULK=$((R_BULK + PORT_OFF)); L_ECHO=$((R_ECHO + PORT_OFF))
  L_UECHO=$((R_UECHO + PORT_OFF)); L_SINK=$((R_SINK + PORT_OFF))
}

start_direct() {
  L_BULK=$T_BULK; L_ECHO=$T_ECHO; L_UECHO=$T_UECHO; L_SINK=$T_SINK
  RELAY_PID=""; RELAY_ROOTS=""; HAS_UDP=1
}

start_tarnwick() {
  set_relay_ports
  HAS_UDP=1
  # No -c: the daemon runs on defaults from the command line and writes no
  # configuration file. Limits raised so 5,000 idle connections fit.
  spawn "$RELAY_CPUS" "$WORK/${LOGP}tarnwick.log" "$TARNWICK" -p "$ADMIN_PORT" -smc 20000 -gpmc 20000 \
    "tcp@127.0.0.1:${L_BULK}to127.0.0.1:${T_BULK}" \
    "tcp@127.0.0.1:${L_ECHO}to127.0.0.1:${T_ECHO}" \
    "udp@127.0.0.1:${L_UECHO}to127.0.0.1:${T_UECHO}" \
    "udp@127.0.0.1:${L_SINK}to127.0.0.1:${T_SINK}"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_socat() {
  set_relay_ports
  HAS_UDP=1
  local pids=()
  # One socat per forward; TCP forks a child per connection, UDP a child per
  # client address (idle children leave after 20 s).
  spawn "$RELAY_CPUS" "$WORK/${LOGP}socat-bulk.log" socat -b 65536 \
    "TCP4-LISTEN:$L_BULK,bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay" "TCP4:127.0.0.1:$T_BULK,nodelay"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}socat-echo.log" socat -b 65536 \
    "TCP4-LISTEN:$L_ECHO,bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay" "TCP4:127.0.0.1:$T_ECHO,nodelay"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}socat-uecho.log" socat -T 20 -b 65536 \
    "UDP4-LISTEN:$L_UECHO,bind=127.0.0.1,fork,reuseaddr" "UDP4:127.0.0.1:$T_UECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}socat-sink.log" socat -T 20 -b 65536 \
    "UDP4-LISTEN:$L_SINK,bind=127.0.0.1,fork,reuseaddr" "UDP4:127.0.0.1:$T_SINK"
  pids+=("$SPAWNED")
  RELAY_PID="${pids[*]}"; RELAY_ROOTS="${pids[*]}"
}

start_haproxy() {
  set_relay_ports
  HAS_UDP=0  # haproxy does not relay UDP
  cat >"$WORK/${LOGP}haproxy.cfg" <<EOF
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
    bind 127.0.0.1:$L_BULK
    server s1 127.0.0.1:$T_BULK
listen echo
    bind 127.0.0.1:$L_ECHO
    server s1 127.0.0.1:$T_ECHO
EOF
  spawn "$RELAY_CPUS" "$WORK/${LOGP}haproxy.log" haproxy -db -f "$WORK/${LOGP}haproxy.cfg"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_nginx() {
  set_relay_ports
  HAS_UDP=1
  mkdir -p "$WORK/${LOGP}nginx"
  cat >"$WORK/${LOGP}nginx/nginx.conf" <<EOF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes $NRELAY;
worker_rlimit_nofile 20000;
pid $WORK/${LOGP}nginx/nginx.pid;
error_log $WORK/${LOGP}nginx/error.log error;
events { worker_connections 8000; use epoll; }
stream {
    proxy_timeout 120s;
    server { listen 127.0.0.1:$L_BULK reuseport; proxy_pass 127.0.0.1:$T_BULK; }
    server { listen 127.0.0.1:$L_ECHO reuseport; proxy_pass 127.0.0.1:$T_ECHO; }
    server { listen 127.0.0.1:$L_UECHO udp reuseport; proxy_pass 127.0.0.1:$T_UECHO; proxy_timeout 20s; }
    server { listen 127.0.0.1:$L_SINK udp reuseport; proxy_pass 127.0.0.1:$T_SINK; proxy_timeout 20s; }
}
EOF
  spawn "$RELAY_CPUS" "$WORK/${LOGP}nginx.log" nginx -e "$WORK/${LOGP}nginx/error.log" -p "$WORK/${LOGP}nginx" -c "$WORK/${LOGP}nginx/nginx.conf"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_rinetd() {
  set_relay_ports
  HAS_UDP=1
  cat >"$WORK/${LOGP}rinetd.conf" <<EOF
pidlogfile $WORK/${LOGP}rinetd.pid
127.0.0.1 $L_BULK 127.0.0.1 $T_BULK
127.0.0.1 $L_ECHO 127.0.0.1 $T_ECHO
127.0.0.1 $L_UECHO/udp 127.0.0.1 $T_UECHO/udp [timeout=20]
127.0.0.1 $L_SINK/udp 127.0.0.1 $T_SINK/udp [timeout=20]
EOF
  spawn "$RELAY_CPUS" "$WORK/${LOGP}rinetd.log" rinetd -f -c "$WORK/${LOGP}rinetd.conf"
  RELAY_PID=$SPAWNED; RELAY_ROOTS=$SPAWNED
}

start_pen() {
  set_relay_ports
  HAS_UDP=1
  local pids=()
  # One pen per forward; -r: no client tracking, -x: connection table size.
  spawn "$RELAY_CPUS" "$WORK/${LOGP}pen-bulk.log" pen -f -r -x 6000 "127.0.0.1:$L_BULK" "127.0.0.1:$T_BULK"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}pen-echo.log" pen -f -r -x 6000 "127.0.0.1:$L_ECHO" "127.0.0.1:$T_ECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}pen-uecho.log" pen -U -f -r "127.0.0.1:$L_UECHO" "127.0.0.1:$T_UECHO"
  pids+=("$SPAWNED")
  spawn "$RELAY_CPUS" "$WORK/${LOGP}pen-sink.log" pen -U -f -r "127.0.0.1:$L_SINK" "127.0.0.1:$T_SINK"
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
STAT_PID=""
# System calls counted per operation in a profile (those a relay makes).
SYSCALLS="epoll_wait epoll_pwait epoll_ctl recvmmsg sendmmsg recvmsg sendmsg recvfrom sendto read write
  readv writev splice accept4 connect socket setsockopt shutdown close timerfd_settime futex io_uring_enter"
prof_start() { # relay test
  cpu_mark
  PROF_NAME="$1-$2"
  OPS=""
  ((PROFILE)) || return 0
  [[ -n $RELAY_PID ]] || return 0
  perf record -q -a -C "$RELAY_CPUS" -F 1999 -g -o "$WORK/perf-$PROF_NAME.data" \
    >"$WORK/perf-$PROF_NAME.log" 2>&1 &
  PROF_PID=$!
  # Counting tracepoints costs the relay little next to recording every call.
  local ev="raw_syscalls:sys_enter,context-switches,cpu-migrations" sc pids
  for sc in $SYSCALLS; do ev+=",syscalls:sys_enter_$sc"; done
  pids=$(tree_pids $RELAY_ROOTS | paste -sd,)
  perf stat -x, -e "$ev" -p "$pids" -o "$WORK/stat-$PROF_NAME.csv" >/dev/null 2>&1 &
  STAT_PID=$!
  sleep 0.3
}
prof_stop() {
  log "$PROF_NAME: relay CPUs $(cpu_since)% busy"
  [[ -n $PROF_PID ]] || return 0
  kill -INT "$PROF_PID" "$STAT_PID" 2>/dev/null
  wait "$PROF_PID" "$STAT_PID" 2>/dev/null
  PROF_PID="" STAT_PID=""
  mkdir -p "$PROF_DIR"
  local data="$WORK/perf-$PROF_NAME.data" f="$PROF_DIR/$PROF_NAME.txt" unit=operation div=${OPS:-0}
  if [[ $PROF_NAME == *bulk* ]]; then
    unit=GB div=$(calc "${OPS:-0} / 1e9")
  fi
  {
    echo "# $PROF_NAME: perf cpu-clock samples on the relay CPUs ($RELAY_CPUS), all processes"
    echo "## relay's system calls and context switches per $unit ($OPS operations; bulk: bytes)"
    awk -F, -v n="$div" '$1 ~ /^[0-9]+$/ && $1 > 0 {
        name = $3; sub(/^syscalls:sys_enter_/, "", name); sub(/^raw_syscalls:sys_enter$/, "all system calls", name)
        printf "%12d  %10.3f  %s\n", $1, (n > 0 ? $1 / n : 0), name }' "$WORK/stat-$PROF_NAME.csv" 2>/dev/null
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

# Every test sets OPS to what it did (bytes, connections, round trips,
# delivered datagrams), for the CPU figure and the profile's per-operation counts.
t_bulk() { # relay streams metric
  local r=$1 n=$2 m=$3 omit=() out bps t0 t1
  ((QUICK)) || omit=(-O 1)
  t0=$(relay_ticks $RELAY_ROOTS)
  out=$(run_tool $((DUR + 20)) iperf3 -c 127.0.0.1 -p "$L_BULK" -t "$DUR" "${omit[@]}" -P "$n" -J --connect-timeout 3000)
  t1=$(relay_ticks $RELAY_ROOTS)
  bps=$(jq -r '.end.sum_received.bits_per_second // empty' <<<"$out" 2>/dev/null)
  # Bytes of every interval, the omitted warm-up too: the CPU time covers it.
  OPS=$(jq -r '[.intervals[].sum.bytes] | add // empty' <<<"$out" 2>/dev/null)
  if [[ -n $bps ]]; then
    put_best "$m" "$r" "$(calc "$bps / 1e9")"
    [[ -n $t0 ]] && cpu_add "cpu$m" "$r" $((t1 - t0)) "$OPS"
  else
    NOTE["$m|$r"]="iperf3 failed: $(jq -r '.error // empty' <<<"$out" 2>/dev/null | head -c 80)"
    warn "$r: bulk $n stream(s) failed"
  fi
}

t_short() {
  local r=$1 out rate err t0 t1
  t0=$(relay_ticks $RELAY_ROOTS)
  out=$(run_tool $((DUR + 20)) "$BIN/shortconn" -c "127.0.0.1:$L_ECHO" -w 64 -t "$CLIENT_THREADS" -d "$DUR")
  t1=$(relay_ticks $RELAY_ROOTS)
  rate=$(kv rate "$out"); err=$(kv errors "$out"); OPS=$(kv conns "$out")
  [[ -n $rate ]] && put_best short "$r" "$rate"
  [[ -n $t0 ]] && cpu_add cpushort "$r" $((t1 - t0)) "$OPS"
  [[ -n $err && $err != 0 ]] && NOTE["short|$r"]="$err failed connections"
  log "$r: short connections: $out"
}

# Round tests: print "value ... ticks ops" on one line for the rounds' book-keeping.
t_pingpong() { # trips -> "p50 p99 ticks ops"
  local out t0 t1
  t0=$(relay_ticks $RELAY_ROOTS)
  out=$(timeout -k 3 60 nice -n "$NICE" taskset -c "${CCPU[0]}" "$BIN/pingpong" -c "127.0.0.1:$L_ECHO" \
    -n "$1" -w "$PP_WARM" -d $((QUICK ? 10 : 30)) 2>>"$WORK/tools.err")
  t1=$(relay_ticks $RELAY_ROOTS)
  OPS=$(kv trips "$out")
  [[ -n $(kv p99 "$out") ]] || return 1
  echo "$(kv p50 "$out") $(kv p99 "$out") $((${t1:-0} - ${t0:-0})) $OPS"
}

t_udprr() { # window secs -> "rate lost ticks ops"
  local out t0 t1
  t0=$(relay_ticks $RELAY_ROOTS)
  out=$(run_tool 60 "$BIN/udp_rr" -c "127.0.0.1:$L_UECHO" -k 16 -t 2 -W "$1" -d "$2")
  t1=$(relay_ticks $RELAY_ROOTS)
  OPS=$(kv total "$out")
  [[ -n $(kv rate "$out") ]] || return 1
  echo "$(kv rate "$out") $(kv lost "$out") $((${t1:-0} - ${t0:-0})) $OPS"
}

t_flood() { # relay size metric
  local r=$1 size=$2 m=$3 sink out sent secs recv t0 t1
  spawn "$ECHO_CPUS" "$WORK/sink.out" "$BIN/udp_flood" sink -l "$T_SINK" -t "$ECHO_THREADS" -T $((DUR + 30))
  sink=$SPAWNED
  wait_ports "$sink" "udp:$T_SINK" || { warn "sink did not start"; stop_spawned "$sink"; return; }
  t0=$(relay_ticks $RELAY_ROOTS)
  out=$(run_tool $((DUR + 20)) "$BIN/udp_flood" send -c "127.0.0.1:$L_SINK" -s "$size" -d "$DUR" -k 4 -t "$CLIENT_THREADS")
  sleep 0.5   # let what the relay still queues arrive
  t1=$(relay_ticks $RELAY_ROOTS)
  kill -TERM "$sink" 2>/dev/null
  wait "$sink" 2>/dev/null
  forget "$sink"
  sent=$(kv sent "$out"); secs=$(kv secs "$out"); recv=$(kv received "$(cat "$WORK/sink.out")")
  OPS=$recv
  if [[ -n $sent && -n $recv && $sent != 0 ]] && beats "$m" "$r" "$(calc "$recv / $secs")"; then
    put "$m" "$r" "$(calc "$recv / $secs")"
    put "${m}loss" "$r" "$(calc "100 * (1 - $recv / $sent)")"
  fi
  [[ -n $t0 ]] && cpu_add "cpu$m" "$r" $((t1 - t0)) "$recv"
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

# Phase one: relay $1 alone on the relay CPUs.
bench_relay() {
  local r=$1 mem n
  log "=== $r"
  PORT_OFF=0 LOGP=""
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
    if ((HAS_UDP)); then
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

# ---------------------------------------------------------------- alternating rounds

declare -A RR_PID RR_ROOTS RR_ECHO RR_UECHO RR_UDP   # relay -> its instance in the rounds
declare -A RV      # "metric|relay|round" -> figure of that round
declare -A RLOST   # "test|relay" -> UDP requests timed out over the rounds
RR_RELAYS=()       # relays that started for the rounds

# Starts every relay at once, each on listen ports of its own.
start_all() {
  local i=0 r ports
  LOGP="rounds-"
  for r in $RELAYS; do
    PORT_OFF=$((10 * i))
    i=$((i + 1))
    "start_$r"
    if [[ -n $RELAY_PID ]]; then
      ports=("tcp:$L_ECHO")
      ((HAS_UDP)) && ports+=("udp:$L_UECHO")
      if ! wait_ports "${RELAY_PID%% *}" "${ports[@]}"; then
        warn "$r did not start for the rounds"
        NOTE["pp50|$r"]="did not start for the rounds"
        stop_relay
        continue
      fi
    fi
    RR_PID[$r]=$RELAY_PID RR_ROOTS[$r]=$RELAY_ROOTS RR_ECHO[$r]=$L_ECHO RR_UECHO[$r]=$L_UECHO RR_UDP[$r]=$HAS_UDP
    RR_RELAYS+=("$r")
  done
  LOGP=""
}

stop_all() {
  local r
  for r in "${RR_RELAYS[@]}"; do
    RELAY_PID=${RR_PID[$r]}
    relay_alive || NOTE["pp50|$r"]="a relay process died during the rounds"
    stop_relay
  done
}

use_relay() { # relay: makes it the one the tests talk to
  RELAY_PID=${RR_PID[$1]} RELAY_ROOTS=${RR_ROOTS[$1]} L_ECHO=${RR_ECHO[$1]} L_UECHO=${RR_UECHO[$1]}
}

# One test of round $1 through relay $3; test $2 is pp, udprr or udprr4.
round_test() {
  local k=$1 t=$2 r=$3 res v1 v2 ticks ops
  use_relay "$r"
  case $t in
    pp) res=$(t_pingpong "$ROUND_TRIPS") ;;
    udprr) res=$(t_udprr 1 "$ROUND_SECS") ;;
    udprr4) res=$(t_udprr 4 "$ROUND_SECS") ;;
  esac || { warn "round $k: $t through $r failed"; return; }
  read -r v1 v2 ticks ops <<<"$res"
  if [[ $t == pp ]]; then
    RV["pp50|$r|$k"]=$v1 RV["pp99|$r|$k"]=$v2
  else
    RV["$t|$r|$k"]=$v1
    RLOST["$t|$r"]=$((${RLOST["$t|$r"]:-0} + ${v2:-0}))
  fi
  if [[ -n ${RR_ROOTS[$r]} ]]; then
    local cm=cpu$t
    [[ $t == pp ]] && cm=cpupp
    cpu_add "$cm" "$r" "$ticks" "$ops"
    RV["$cm|$r|$k"]=$(cpu_per_op "$ticks" "$ops" 1e6)
  fi
  if [[ $t == pp ]]; then ROUND_LOG+="$r ${v1}/${v2} µs, "; else ROUND_LOG+="$r ${v1}/s, "; fi
}

run_rounds() {
  local k t r order ST0
  log "=== alternating rounds: ${RR_RELAYS[*]}; $ROUNDS rounds, ${ROUND_TRIPS} ping-pong round trips and ${ROUND_SECS} s per UDP test"
  wait_quiet $((QUICK ? 3 : 10))
  ((BUSY > 10)) && warn "relay CPUs ${BUSY}% busy with other work before the rounds; going on"
  ST0=$(steal_read)
  for ((k = 1; k <= ROUNDS; k++)); do
    for t in pp udprr udprr4; do
      order=$(printf '%s\n' "${RR_RELAYS[@]}" | shuf | tr '\n' ' ')
      ROUND_LOG=""
      for r in $order; do
        [[ $t != pp && ${RR_UDP[$r]} != 1 ]] && continue
        round_test "$k" "$t" "$r"
      done
      log "round $k, $t: ${ROUND_LOG%, }"
    done
  done
  ROUND_STEAL=$(steal_pct "$ST0" "$(steal_read)")
  round_stats
  if ((PROFILE)); then
    # Once more each, under perf: not counted in the rounds.
    for r in "${RR_RELAYS[@]}"; do
      [[ -n ${RR_PID[$r]} ]] || continue
      use_relay "$r"
      prof_start "$r" rounds-pingpong; t_pingpong "$ROUND_TRIPS" >/dev/null; prof_stop
      ((RR_UDP[$r])) || continue
      prof_start "$r" rounds-udprr; t_udprr 1 "$ROUND_SECS" >/dev/null; prof_stop
      prof_start "$r" rounds-udprr4; t_udprr 4 "$ROUND_SECS" >/dev/null; prof_stop
    done
  fi
}

# "median min max q1 q3 n" of the numbers on standard input.
stats() {
  sort -g | awk '{ v[++n] = $1 }
    function q(p,  i, f) { i = 1 + p * (n - 1); f = int(i); return v[f] + (i - f) * (v[f + (f < n)] - v[f]) }
    END { if (n) printf "%.6g %.6g %.6g %.6g %.6g %d\n", q(0.5), v[1], v[n], q(0.25), q(0.75), n }'
}

declare -A RMED RLO RHI RN   # "metric|peer" -> median, lowest, highest of tarnwick / peer over the rounds

round_stats() {
  local m r k a b st
  for k in "${!RLOST[@]}"; do
    ((RLOST[$k] > 0)) && NOTE[$k]="${RLOST[$k]} requests timed out over the rounds"
  done
  for m in "${!ROUNDM[@]}"; do
    for r in "${RR_RELAYS[@]}"; do
      st=$(for ((k = 1; k <= ROUNDS; k++)); do [[ -n ${RV["$m|$r|$k"]:-} ]] && echo "${RV["$m|$r|$k"]}"; done | stats)
      # The relay's own figure: median over the rounds; CPU: over every round's operations.
      [[ -n $st && $m != cpu* ]] && put "$m" "$r" "${st%% *}"
      [[ $r == tarnwick ]] && continue
      st=$(for ((k = 1; k <= ROUNDS; k++)); do
        a=${RV["$m|tarnwick|$k"]:-} b=${RV["$m|$r|$k"]:-}
        [[ -n $a && -n $b ]] && awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) print a / b }'
      done | stats)
      [[ -n $st ]] || continue
      read -r RMED["$m|$r"] RLO["$m|$r"] RHI["$m|$r"] _ _ RN["$m|$r"] <<<"$st"
    done
  done
}

# Worst of tarnwick's median ratios against the peers: "peer median lo hi".
worst_ratio() {
  local m=$1 p w="" wv=""
  for p in "${PEERS[@]}"; do
    [[ -n ${RMED["$m|$p"]:-} ]] || continue
    if [[ -z $wv ]] || { [[ ${BETTER[$m]} == hi ]] && awk "BEGIN{exit !(${RMED["$m|$p"]} < $wv)}"; } ||
      { [[ ${BETTER[$m]} == lo ]] && awk "BEGIN{exit !(${RMED["$m|$p"]} > $wv)}"; }; then
      w=$p wv=${RMED["$m|$p"]}
    fi
  done
  [[ -n $w ]] && echo "$w $wv ${RLO["$m|$w"]} ${RHI["$m|$w"]}"
}

fmt_ratio_cell() { # metric peer
  [[ -n ${RMED["$1|$2"]:-} ]] || { echo "n/a"; return; }
  awk -v m="${RMED["$1|$2"]}" -v l="${RLO["$1|$2"]}" -v h="${RHI["$1|$2"]}" \
    'BEGIN { printf "%.2fx (%.2f–%.2f)", m, l, h }'
}

render_rounds() {
  [[ " ${RR_RELAYS[*]} " == *" tarnwick "* ]] || return
  local m p line w peers=()
  for p in direct "${PEERS[@]}"; do [[ " ${RR_RELAYS[*]} " == *" $p "* ]] && peers+=("$p"); done
  echo "### Alternating rounds: tarnwick ÷ each relay"
  echo
  echo "$ROUNDS rounds; in each, every test ran once through every relay, in an order shuffled per test"
  echo "and round, with all relays running at once on the relay CPUs and one carrying load at a time"
  echo "($ROUND_TRIPS ping-pong round trips, $ROUND_SECS s per UDP test). Cell: median of the per-round"
  echo "ratios tarnwick ÷ that relay (lowest–highest round). Against the best peer: the worst of the"
  echo "peers' medians (highest for latency and CPU, lowest for rates)."
  ((ROUNDS >= 10)) || echo "Fewer than 10 rounds: a check of the harness, not figures to go by."
  echo
  line="| Test |"
  for p in "${peers[@]}"; do line+=" $p |"; done
  echo "$line against the best peer |"
  line="|---|"
  for p in "${peers[@]}"; do line+="---:|"; done
  echo "$line---|"
  for m in pp50 pp99 cpupp udprr cpuudprr udprr4 cpuudprr4; do
    line="| ${LABEL[$m]} |"
    for p in "${peers[@]}"; do line+=" $(fmt_ratio_cell "$m" "$p") |"; done
    read -r w _ <<<"$(worst_ratio "$m")"
    if [[ -n $w ]]; then line+=" $(fmt_ratio_cell "$m" "$w") $w |"; else line+=" n/a |"; fi
    echo "$line"
  done
  echo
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
  echo "- Mode: $( ((QUICK)) && echo quick || echo full ), $DUR s per phase-one test$( ((REPEAT > 1)) && echo ", best of $REPEAT"), $CONNS idle connections; $ROUNDS alternating rounds of $ROUND_TRIPS ping-pong round trips and $ROUND_SECS s per UDP request/response test; nice $NICE, $(date '+%Y-%m-%d %H:%M')"
  echo "- tarnwick: $TARNWICK_DESC"
  echo "- Peers: $PEER_VERSIONS"
  echo "- Load average at start / end: $LOAD_START / $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- Shared machine (a VM): steal time on the relay CPUs $(steal_pct "$STEAL_START" "$(steal_read)") % over the run, ${ROUND_STEAL:-n/a} % over the rounds"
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
    line="| ${LABEL[$m]}${ROUNDM[$m]:+ †} |"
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
    if [[ -n ${ROUNDM[$m]:-} ]]; then
      # Medians of the per-round ratios; against the best peer the worst of them.
      local wname wmed rd="n/a"
      read -r wname wmed _ <<<"$(worst_ratio "$m")"
      [[ -n ${RMED["$m|direct"]:-} && $m != cpu* ]] && rd=$(awk -v v="${RMED["$m|direct"]}" 'BEGIN { printf "%.2fx", v }')
      line+=" ${wname:-n/a} | $( [[ -n $wmed ]] && awk -v v="$wmed" 'BEGIN { printf "%.2fx", v }' || echo n/a) | $rd |"
    elif [[ $m == *loss ]]; then
      # Loss is compared as a difference in percentage points.
      local dbest="n/a" ddir="n/a"
      [[ -n $tw && -n $bval ]] && dbest=$(awk -v a="$tw" -v b="$bval" 'BEGIN { printf "%+.1f pp", a - b }')
      [[ -n $tw && -n $dir ]] && ddir=$(awk -v a="$tw" -v b="$dir" 'BEGIN { printf "%+.1f pp", a - b }')
      line+=" ${bname:-n/a} | $dbest | $ddir |"
    else
      local rd="n/a"
      [[ $m != conn && $m != idle && $m != after && $m != cpu* ]] && rd=$(ratio "$tw" "$dir")
      line+=" ${bname:-n/a} | $(ratio "$tw" "$bval") | $rd |"
    fi
    echo "$line"
  done
  echo
  echo "Higher is better for rates and throughput, lower for latency, loss, CPU and memory."
  echo "† Alternating rounds (see below): each relay's median over the rounds (CPU: its total over"
  echo "them); the ratio columns give the medians of the per-round ratios, against the best peer the"
  echo "worst of them. Relay CPU: user+system time of the relay's processes (and their reaped"
  echo "children) from /proc/<pid>/stat over the test, divided by what it relayed: bytes (per GB),"
  echo "connections, round trips (a request and its answer), delivered datagrams."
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
  render_rounds
  render_targets
}

check() { # description ok(0/1) detail
  local mark="MISSED"
  (($2)) && mark="met"
  echo "| $1 | $mark | $3 |"
}

render_targets() {
  [[ " $RELAYS " == *" tarnwick "* ]] || return
  echo "### Targets (tarnwick against the best peer of this run; rounds: against every peer)"
  echo
  echo "| Target | Result | Figures |"
  echo "|---|---|---|"
  local m bname bval tw ok factor desc
  for item in "bulk1:1:TCP bulk 1 stream ≥ best peer" "bulk8:1:TCP bulk 8 streams ≥ best peer" \
    "short:1:Short connections/s ≥ best peer" "fl64:1.5:UDP flood 64 B delivered ≥ 1.5x best peer" \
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
  # Over the rounds: the median of the per-round ratios against every peer.
  local wname wmed wlo whi
  for item in "pp99:0.8:Ping-pong p99 ≤ 0.8x every peer (rounds)" \
    "udprr:1.3:UDP req/resp (1 in flight per socket) ≥ 1.3x every peer (rounds)" \
    "udprr4:1.5:UDP req/resp (4 in flight per socket) ≥ 1.5x every peer (rounds)"; do
    m=${item%%:*}; factor=${item#*:}; factor=${factor%%:*}; desc=${item#*:*:}
    read -r wname wmed wlo whi <<<"$(worst_ratio "$m")"
    if [[ -z $wmed ]]; then
      check "$desc" 0 "no figure"
      continue
    fi
    if [[ ${BETTER[$m]} == hi ]]; then
      ok=$(awk -v a="$wmed" -v f="$factor" 'BEGIN { print (a >= f) ? 1 : 0 }')
    else
      ok=$(awk -v a="$wmed" -v f="$factor" 'BEGIN { print (a <= f) ? 1 : 0 }')
    fi
    check "$desc" "$ok" "$(printf 'worst: %s, median %.2fx (rounds %.2f–%.2f)' "$wname" "$wmed" "$wlo" "$whi")"
  done
  # CPU per operation below every peer's, on every test.
  for m in "${METRICS[@]}"; do
    [[ $m == cpu* ]] || continue
    tw=$(get "$m" tarnwick)
    if [[ -n ${ROUNDM[$m]:-} ]]; then
      read -r wname wmed _ <<<"$(worst_ratio "$m")"
      [[ -n $tw && -n $wmed ]] || { check "${LABEL[$m]} < every peer" 0 "no figure"; continue; }
      ok=$(awk -v a="$wmed" 'BEGIN { print (a < 1) ? 1 : 0 }')
      check "${LABEL[$m]} < every peer" "$ok" "tarnwick $(fmtv "$m" "$tw"); worst median ratio $(printf '%.2fx' "$wmed") ($wname)"
    else
      read -r bname bval <<<"$(best_peer "$m")"
      [[ -n $tw && -n $bval ]] || { check "${LABEL[$m]} < every peer" 0 "no figure"; continue; }
      ok=$(awk -v a="$tw" -v b="$bval" 'BEGIN { print (a < b) ? 1 : 0 }')
      check "${LABEL[$m]} < every peer" "$ok" "tarnwick $(fmtv "$m" "$tw"), $bname $(fmtv "$m" "$bval") ($(ratio "$tw" "$bval"))"
    fi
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

# Every figure of every round, for a closer look at the spread.
write_rounds_tsv() {
  local k
  {
    printf 'metric\trelay\tround\tvalue\n'
    for k in "${!RV[@]}"; do
      IFS='|' read -r m r n <<<"$k"
      printf '%s\t%s\t%s\t%s\n' "$m" "$r" "$n" "${RV[$k]}"
    done | sort -k1,1 -k2,2 -k3,3n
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

nrel=$(wc -w <<<"$RELAYS")
for p in "$T_BULK" "$T_ECHO" "$ADMIN_PORT" $(for ((i = 0; i < nrel; i++)); do echo $((R_BULK + 10 * i)) $((R_ECHO + 10 * i)); done); do
  port_busy tcp "$p" && { echo "TCP port $p is in use (try --base-port)" >&2; exit 1; }
done
for p in "$T_UECHO" "$T_SINK" $(for ((i = 0; i < nrel; i++)); do echo $((R_UECHO + 10 * i)) $((R_SINK + 10 * i)); done); do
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
STEAL_START=$(steal_read)
log "relay CPUs $RELAY_CPUS, servers $SERVER_CPUS, clients $CLIENT_CPUS; $DUR s per test; work dir $WORK"
build_tools
start_targets

if ((!ONLY_ROUNDS)); then
  for r in $RELAYS; do
    bench_relay "$r"
  done
fi
start_all
run_rounds
stop_all
cpu_fill

report=$(render)
printf '%s\n' "$report"
printf '%s\n' "$report" >"$OUT"
write_tsv "${OUT%.md}.tsv"
write_rounds_tsv "${OUT%.md}-rounds.tsv"
log "results written to $OUT (raw figures in ${OUT%.md}.tsv, every round in ${OUT%.md}-rounds.tsv)"
