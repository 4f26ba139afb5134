"""Phase one: each relay alone on the relay CPUs, one after the other: TCP
bulk with 1 and 8 streams, short connections, UDP floods and the memory
figures. Every test counts the relay's and the machine's CPU per operation."""
import os
import subprocess
import time

from . import procs, relays
from .context import Meter, log, warn
from .tools import kv

TESTS = ["bulk1", "bulk8", "short", "flood64", "flood1400", "memory"]


def _cpu(bench, test, relay, meter, ops, ticks=None):
    rel, mach = ticks or meter.stop()
    res = bench.results
    for m, t in (("cpu" + test, rel), ("mcpu" + test, mach)):
        res.cpu_add(m, relay.name, t, ops)
        if t is not None:
            res.record(m, relay.name, res.per_op(m, t, ops))


def t_bulk(bench, prof, relay, streams, m):
    o = bench.opts
    prof.start(relay, m)
    meter = Meter(bench, relay)
    bps, total, err = bench.runner.iperf(relay.listen["bulk"], o.dur, streams, omit=not o.quick)
    if bps is not None:
        bench.results.put_best(m, relay.name, bps / 1e9)
        _cpu(bench, m, relay, meter, total)
    else:
        bench.results.note[(m, relay.name)] = f"iperf3 failed: {err[:80]}"
        warn(f"{relay.name}: bulk {streams} stream(s) failed")
    prof.stop(total)


def t_short(bench, prof, relay):
    o = bench.opts
    prof.start(relay, "short")
    meter = Meter(bench, relay)
    out = bench.runner.shortconn(relay.listen["echo"], o.dur, bench.cpus.client_threads).strip()
    rate, errors, conns = kv("rate", out), kv("errors", out), kv("conns", out)
    if rate is not None:
        bench.results.put_best("short", relay.name, rate)
    _cpu(bench, "short", relay, meter, conns)
    if errors:
        bench.results.note[("short", relay.name)] = f"{errors:.0f} failed connections"
    log(f"{relay.name}: short connections: {out}")
    prof.stop(conns)


def t_flood(bench, prof, relay, size, m):
    o = bench.opts
    res = bench.results
    prof.start(relay, f"flood{size}")
    sink_out = f"{bench.work}/sink.out"
    sink = bench.spawner.spawn(
        ",".join(map(str, bench.cpus.echo)), sink_out,
        [f"{bench.bin}/udp_flood", "sink", "-l", str(bench.ports.t_sink),
         "-t", str(bench.cpus.echo_threads), "-T", str(o.dur + 30)])
    if not procs.wait_ports(sink, [f"udp:{bench.ports.t_sink}"]):
        warn("sink did not start")
        bench.spawner.stop(sink)
        prof.stop(None)
        return
    meter = Meter(bench, relay)
    out = bench.runner.flood(relay.listen["sink"], size, o.dur, bench.cpus.client_threads).strip()
    time.sleep(0.5)   # let what the relay still queues arrive
    rel, mach = meter.stop()
    sink.terminate()
    sink.wait()
    bench.spawner.forget(sink)
    with open(sink_out) as f:
        recv = kv("received", f.read())
    sent, secs = kv("sent", out), kv("secs", out)
    if sent and recv is not None and secs:
        res.record(m, relay.name, recv / secs)
        res.record(m + "loss", relay.name, 100 * (1 - recv / sent))
        if res.beats(m, relay.name, recv / secs):
            res.put(m, relay.name, recv / secs)
            res.put(m + "loss", relay.name, 100 * (1 - recv / sent))
    _cpu(bench, m, relay, None, recv, (rel, mach))
    log(f"{relay.name}: udp flood {size} B: {out}, received={'' if recv is None else '%d' % recv}")
    prof.stop(recv)


def t_idle_conns(bench, relay):
    o = bench.opts
    res = bench.results
    r = relay.name
    before = relays.mem_kib(relay)
    idle_out = f"{bench.work}/idle.out"
    pid = bench.spawner.spawn(str(bench.cpus.client[0]), idle_out, [
        f"{bench.bin}/idleconn", "-c", f"127.0.0.1:{relay.listen['echo']}", "-n", str(o.conns),
        "-p", "200", "-T", "180", "-O", "90"])

    def ready_line():
        try:
            with open(idle_out) as f:
                return next((l.strip() for l in f if l.startswith("ready")), None)
        except OSError:
            return None
    for _ in range(1000):
        if ready_line() or pid.poll() is not None:
            break
        time.sleep(0.1)
    time.sleep(1)
    after = relays.mem_kib(relay)
    nprocs = len(procs.tree_pids(relay.roots))
    fds = ""
    if nprocs == 1:
        try:
            fds = f", {len(os.listdir(f'/proc/{relay.roots[0]}/fd'))} open descriptors"
        except OSError:
            fds = ", 0 open descriptors"
    out = ready_line() or ""
    opened = kv("open", out)
    if opened and opened > 0 and before is not None and after is not None:
        res.put("conn", r, (after - before) / opened)
        if opened < o.conns:
            res.note[("conn", r)] = f"only {opened:.0f} of {o.conns} connections opened"
    else:
        res.note[("conn", r)] = "idle connections failed"
    log(f"{r}: idle connections: {out}, memory {before} KiB -> {after} KiB ({nprocs} processes{fds})")
    bench.spawner.stop(pid)


def bench_relay(bench, prof, name):
    """Phase one for relay `name`, alone on the relay CPUs."""
    o = bench.opts
    res = bench.results
    want = o.only_tests
    log(f"=== {name}")
    bench.wait_quiet(3 if o.quick else 10)
    if bench.busy > 10:
        res.note[("bulk1", name)] = (f"other work had the relay CPUs {bench.busy}% busy just "
                                     f"before its tests (they run at nice {o.nice})")
        warn(f"relay CPUs still {bench.busy}% busy; going on")
    relay = relays.start(bench, name)
    if relay.procs:
        if not procs.wait_ports(relay.procs[0], relay.ready_ports()):
            warn(f"{name} did not start; see its log below")
            subprocess.run(f"tail -5 {bench.work}/{name}*.log >&2", shell=True)
            res.note[("bulk1", name)] = "did not start"
            relays.stop(bench, relay)
            return
        time.sleep(1)
        if "memory" in want:
            mem = relays.mem_kib(relay) or 0
            n = len(procs.tree_pids(relay.roots))
            res.put("idle", name, mem / 1024)
            if n > 1:
                res.note[("idle", name)] = f"PSS summed over {n} processes"
            if name.startswith("tarnwick"):
                res.note[("idle", name)] = procs.anon_file_note(relay.roots[0])
    for _ in range(o.repeat):
        if "bulk1" in want:
            t_bulk(bench, prof, relay, 1, "bulk1")
        if "bulk8" in want:
            t_bulk(bench, prof, relay, 8, "bulk8")
        if "short" in want:
            t_short(bench, prof, relay)
        if relay.has_udp:
            if "flood64" in want:
                t_flood(bench, prof, relay, 64, "fl64")
            if "flood1400" in want:
                t_flood(bench, prof, relay, 1400, "fl1400")
    if relay.procs:
        if "memory" in want:
            time.sleep(1)
            t_idle_conns(bench, relay)
            time.sleep(2)
            res.put("after", name, (relays.mem_kib(relay) or 0) / 1024)
        if not relay.alive():
            res.note[("after", name)] = "relay process died during the run"
        relays.stop(bench, relay)
