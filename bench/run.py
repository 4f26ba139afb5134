#!/usr/bin/env python3
"""Relay benchmark: loopback traffic through tarnwick and its peers. See
--help and bench/README.md; the parts live in bench/driver/."""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, BENCH_DIR)

from driver import cpus as cpumod  # noqa: E402
from driver import options, phase_one, procs, report, rounds, tools  # noqa: E402
from driver.context import Bench, log, warn  # noqa: E402
from driver.metrics import PEERS, Results  # noqa: E402
from driver.profile import Profiler  # noqa: E402
from driver.relays import Ports  # noqa: E402


def sh(cmd):
    return subprocess.run(cmd, shell=True, capture_output=True, text=True).stdout.strip()


def describe_build(path):
    """Path (relative to the repository when inside it) and the commit of the
    tree that holds it."""
    d = os.path.dirname(os.path.abspath(path))
    shown = os.path.relpath(path, REPO_DIR) if os.path.abspath(path).startswith(REPO_DIR + "/") else path
    commit = sh(f"git -C '{d}' rev-parse --short HEAD 2>/dev/null") or "unknown"
    dirty = subprocess.run(["git", "-C", d, "diff", "--quiet"], capture_output=True).returncode
    return f"{shown} (commit {commit}{', with local changes' if dirty else ''})"


def check_ports(o, ports):
    n = len(o.relays)
    tcp = [ports.t_bulk, ports.t_echo, ports.admin("tarnwick")]
    if "tarnwick-old" in o.relays:
        tcp.append(ports.admin("tarnwick-old"))
    udp = [ports.t_uecho, ports.t_sink]
    for i in range(n):
        L = ports.relay(10 * i)
        tcp += [L["bulk"], L["echo"]]
        udp += [L["uecho"], L["sink"]]
    for proto, lst in (("tcp", tcp), ("udp", udp)):
        for p in lst:
            if procs.port_busy(proto, p):
                sys.exit(f"{proto.upper()} port {p} is in use (try --base-port)")


def start_targets(bench):
    c = bench.cpus
    ports = bench.ports
    iperf = bench.spawner.spawn(cpumod.join(c.iperf_server), f"{bench.work}/iperf3-server.log",
                                ["iperf3", "-s", "-p", str(ports.t_bulk), "-B", "127.0.0.1"])
    echo = bench.spawner.spawn(cpumod.join(c.echo), f"{bench.work}/echo.log", [
        f"{bench.bin}/echo_srv", "-t", str(ports.t_echo), "-u", str(ports.t_uecho),
        "-n", str(c.echo_threads), "-T", "1800"])
    if not procs.wait_ports(iperf, [f"tcp:{ports.t_bulk}"]):
        sys.exit("iperf3 server did not start")
    if not procs.wait_ports(echo, [f"tcp:{ports.t_echo}", f"udp:{ports.t_uecho}"]):
        sys.exit("echo server did not start")


def main(argv):
    o = options.parse(argv)
    cpu_sets = cpumod.allocate(sorted(os.sched_getaffinity(0)), o.ncpus, o.relay_cpus,
                               o.server_cpus, o.client_cpus)
    if o.machine_cpus == "all":
        machine_cpus = sorted(cpumod.read_stat())
    elif o.machine_cpus:
        machine_cpus = cpumod.expand(o.machine_cpus)
    else:
        machine_cpus = sorted(set(cpu_sets.relay + cpu_sets.server + cpu_sets.client))

    missing = [r for r in o.relays if r in PEERS and not shutil.which(r)]
    missing += [t for t in ("iperf3", "cc", "taskset", "ss") if not shutil.which(t)]
    if missing:
        sys.exit(f"missing: {' '.join(missing)} (run bench/setup.sh)")
    info = {}
    tarnwick = o.tarnwick
    if "tarnwick" in o.relays:
        if not tarnwick:
            for c in (f"{REPO_DIR}/build-bench/tarnwick", f"{REPO_DIR}/build/tarnwick"):
                if os.access(c, os.X_OK):
                    tarnwick = c
                    break
        if not tarnwick or not os.access(tarnwick, os.X_OK):
            sys.exit("no tarnwick binary (use --tarnwick PATH)")
        info["tarnwick"] = describe_build(tarnwick)
    else:
        info["tarnwick"] = "not run"
    if o.tarnwick_old:
        if not os.access(o.tarnwick_old, os.X_OK):
            sys.exit(f"--tarnwick-old {o.tarnwick_old}: not an executable")
        info["tarnwick_old"] = describe_build(o.tarnwick_old)
    versions = []
    for p in PEERS + ["iperf3"]:
        v = sh(f"dpkg-query -W -f='${{Version}}' {p} 2>/dev/null")
        if v:
            versions.append(f"{p} {v}")
    info["peers"] = ", ".join(versions)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2 * o.conns + 1000:
        warn(f"open-file limit {resource.getrlimit(resource.RLIMIT_NOFILE)[0]} is low "
             f"for {o.conns} idle connections")

    ports = Ports(o.base_port)
    check_ports(o, ports)
    out = o.out
    if not out:
        os.makedirs(f"{BENCH_DIR}/results", exist_ok=True)
        out = f"{BENCH_DIR}/results/{time.strftime('%Y%m%d-%H%M%S')}{'-quick' if o.quick else ''}.md"
    stem = out[:-3] if out.endswith(".md") else out
    if o.profile and not shutil.which("perf"):
        sys.exit("--profile needs perf (apt-get install linux-perf)")
    with open("/proc/loadavg") as f:
        info["load_start"] = " ".join(f.read().split()[:3])
    stat_start = cpumod.read_stat()

    work = tempfile.mkdtemp(prefix="twbench.", dir="/tmp")
    bin_dir = f"{work}/bin"
    os.makedirs(bin_dir)
    spawner = procs.Spawner(o.nice)
    runner = tools.Runner(o.nice, cpumod.join(cpu_sets.client), cpu_sets.client[0], bin_dir,
                          f"{work}/tools.err")
    results = Results(os.sysconf("SC_CLK_TCK"))
    bench = Bench(o, cpu_sets, ports, work, spawner, runner, results, machine_cpus,
                  tarnwick, o.tarnwick_old)
    bench.bin = bin_dir
    bench.ratios = rounds.RoundRatios()
    prof = Profiler(bench, f"{stem}-profiles")

    def on_term(signum, frame):
        sys.exit(130)
    signal.signal(signal.SIGTERM, on_term)
    try:
        log(f"relay CPUs {bench.relay_cpus}, servers {cpumod.join(cpu_sets.server)}, clients "
            f"{cpumod.join(cpu_sets.client)}; {o.dur} s per test; work dir {work}")
        tools.build(f"{BENCH_DIR}/tools", bin_dir)
        start_targets(bench)
        if o.only_tests & set(phase_one.TESTS):
            for r in o.relays:
                phase_one.bench_relay(bench, prof, r)
        if o.only_tests & set(rounds.TESTS):
            started = rounds.start_all(bench)
            rounds.run_rounds(bench, prof, started)
            rounds.stop_all(bench, started)
        results.cpu_fill()

        with open("/proc/loadavg") as f:
            info["load_end"] = " ".join(f.read().split()[:3])
        info["steal"] = cpumod.steal_pct(stat_start, cpumod.read_stat(), cpu_sets.relay)
        model = sh("lscpu | sed -n 's/^Model name: *//p' | head -1")
        mem = sh("free -g | awk '/^Mem:/ {print $2}'")
        info["machine"] = f"{sh('nproc')} cores, {model}, {mem} GiB RAM, kernel {os.uname().release}"
        info["date"] = time.strftime("%Y-%m-%d %H:%M")
        text = report.Report(bench, info).render()
        print(text)
        with open(out, "w") as f:
            f.write(text + "\n")
        report.write_tsv(f"{stem}.tsv", results, o.relays)
        report.write_rounds_tsv(f"{stem}-rounds.tsv", results)
        log(f"results written to {out} (raw figures in {stem}.tsv, every round in {stem}-rounds.tsv)")
    except KeyboardInterrupt:
        sys.exit(130)
    finally:
        prof.abort()
        spawner.stop_all()
        if o.keep:
            log(f"work files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
