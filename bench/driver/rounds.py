"""The alternating rounds for the latency tests (ping-pong, UDP
request/response with 1 and 4 in flight): every relay runs at once on the
relay CPUs, each on ports of its own, and one carries load at a time, in an
order shuffled per test and round, so that a noisy stretch of the shared
machine hits every relay alike."""
import random

from . import cpus as cpumod
from . import procs, relays
from .context import Meter, log, warn
from .metrics import ROUND_MACHINE, ROUNDM, stats
from .tools import kv

TESTS = ["pp", "udprr", "udprr4"]


def start_all(bench):
    """Starts every relay for the rounds, each on listen ports of its own."""
    started = {}
    for i, name in enumerate(bench.opts.relays):
        relay = relays.start(bench, name, off=10 * i, logp="rounds-")
        if relay.procs and not procs.wait_ports(relay.procs[0],
                                                       relay.ready_ports(rounds_only=True)):
            warn(f"{name} did not start for the rounds")
            bench.results.note[("pp50", name)] = "did not start for the rounds"
            relays.stop(bench, relay)
            continue
        started[name] = relay
        bench.rr_relays.append(name)
    return started


def stop_all(bench, started):
    for name, relay in started.items():
        if not relay.alive():
            bench.results.note[("pp50", name)] = "a relay process died during the rounds"
        relays.stop(bench, relay)


def t_pingpong(bench, relay, trips):
    """(p50, p99, relay ticks, machine ticks, round trips) or None."""
    o = bench.opts
    meter = Meter(bench, relay)
    out = bench.runner.pingpong(relay.listen["echo"], trips, o.pp_warm, 10 if o.quick else 30)
    rel, mach = meter.stop()
    if kv("p99", out) is None:
        return None
    return kv("p50", out), kv("p99", out), rel, mach, kv("trips", out)


def t_udprr(bench, relay, window, secs):
    """(rate, lost, relay ticks, machine ticks, round trips) or None."""
    meter = Meter(bench, relay)
    out = bench.runner.udp_rr(relay.listen["uecho"], window, secs)
    rel, mach = meter.stop()
    if kv("rate", out) is None:
        return None
    return kv("rate", out), kv("lost", out), rel, mach, kv("total", out)


def run_one(bench, relay, test):
    o = bench.opts
    if test == "pp":
        return t_pingpong(bench, relay, o.round_trips)
    return t_udprr(bench, relay, 1 if test == "udprr" else 4, o.round_secs)


def round_test(bench, k, test, relay, line):
    res = bench.results
    r = relay.name
    got = run_one(bench, relay, test)
    if got is None:
        warn(f"round {k}: {test} through {r} failed")
        return
    v1, v2, rel, mach, ops = got
    if test == "pp":
        res.rv[("pp50", r, k)], res.rv[("pp99", r, k)] = v1, v2
        line.append(f"{r} {v1:g}/{v2:g} µs")
    else:
        res.rv[(test, r, k)] = v1
        res.rlost[(test, r)] = res.rlost.get((test, r), 0) + (v2 or 0)
        line.append(f"{r} {v1:.0f}/s")
    cm = "cpu" + test
    if relay.procs:
        res.cpu_add(cm, r, rel, ops)
        res.rv[(cm, r, k)] = res.per_op(cm, rel, ops)
    res.cpu_add("m" + cm, r, mach, ops)
    res.rv[("m" + cm, r, k)] = res.per_op("m" + cm, mach, ops)


def run_rounds(bench, prof, started):
    o = bench.opts
    tests = [t for t in TESTS if t in o.only_tests]
    log(f"=== alternating rounds: {' '.join(bench.rr_relays)}; {o.rounds} rounds, "
        f"{o.round_trips} ping-pong round trips and {o.round_secs} s per UDP test")
    bench.wait_quiet(3 if o.quick else 10)
    if bench.busy > 10:
        warn(f"relay CPUs {bench.busy}% busy with other work before the rounds; going on")
    st0 = cpumod.read_stat()
    for k in range(1, o.rounds + 1):
        for test in tests:
            order = list(bench.rr_relays)
            random.shuffle(order)
            line = []
            for name in order:
                relay = started[name]
                if test != "pp" and not relay.has_udp:
                    continue
                round_test(bench, k, test, relay, line)
            log(f"round {k}, {test}: {', '.join(line)}")
    bench.round_steal = cpumod.steal_pct(st0, cpumod.read_stat(), bench.cpus.relay)
    round_stats(bench)
    if o.profile:
        # Once more each, under perf: not counted in the rounds.
        for name in bench.rr_relays:
            relay = started[name]
            if not relay.procs:
                continue
            for test, label in (("pp", "rounds-pingpong"), ("udprr", "rounds-udprr"),
                                ("udprr4", "rounds-udprr4")):
                if test not in tests or (test != "pp" and not relay.has_udp):
                    continue
                prof.start(relay, label)
                got = run_one(bench, relay, test)
                prof.stop(got[4] if got else None)


class RoundRatios:
    """Per (metric, relay): median, lowest and highest over the rounds of
    the ratio tarnwick ÷ that relay."""

    def __init__(self):
        self.med, self.lo, self.hi, self.n = {}, {}, {}, {}

    def has(self, m, r):
        return (m, r) in self.med


def round_stats(bench):
    res = bench.results
    rounds = bench.opts.rounds
    for (test, r), lost in res.rlost.items():
        if lost > 0:
            res.note[(test, r)] = f"{lost:.0f} requests timed out over the rounds"
    ratios = bench.ratios
    for m in ROUNDM + ROUND_MACHINE:
        for r in bench.rr_relays:
            st = stats(res.round_values(m, r, rounds))
            # The relay's own figure: median over the rounds; CPU: over every
            # round's operations.
            if st and "cpu" not in m:
                res.put(m, r, st[0])
            if r == "tarnwick":
                continue
            vals = []
            for k in range(1, rounds + 1):
                a, b = res.rv.get((m, "tarnwick", k)), res.rv.get((m, r, k))
                if a is not None and b is not None and b > 0:
                    vals.append(a / b)
            st = stats(vals)
            if st:
                ratios.med[(m, r)], ratios.lo[(m, r)], ratios.hi[(m, r)] = st[0], st[1], st[2]
                ratios.n[(m, r)] = st[5]

