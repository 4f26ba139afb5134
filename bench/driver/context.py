"""What every part of a run shares: the options, CPU sets, ports, work
directory, started processes, results, and the log on standard error."""
import sys
import time

from . import cpus as cpumod
from . import procs


def log(msg):
    print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


def warn(msg):
    log(f"WARNING: {msg}")


class Bench:
    def __init__(self, opts, cpu_sets, ports, work, spawner, runner, results,
                 machine_cpus, tarnwick, tarnwick_old):
        self.opts = opts
        self.cpus = cpu_sets
        self.relay_cpus = cpumod.join(cpu_sets.relay)
        self.ports = ports
        self.work = work
        self.spawner = spawner
        self.runner = runner
        self.results = results
        self.machine_cpus = machine_cpus
        self.tarnwick = tarnwick
        self.tarnwick_old = tarnwick_old
        self.busy = 0
        self.round_steal = None
        self.rr_relays = []   # relays that started for the rounds

    def wait_quiet(self, limit):
        """Other work on the machine (builds, tests) skews the figures: waits
        up to `limit` seconds for the relay CPUs to be nearly idle; keeps the
        last reading in self.busy."""
        t = 0
        while True:
            a = cpumod.read_stat()
            time.sleep(0.5)
            self.busy = cpumod.busy_pct(a, cpumod.read_stat(), self.cpus.relay)
            if self.busy <= 10 or t >= limit:
                break
            if t == 0:
                log(f"relay CPUs {self.busy}% busy with other work; waiting up to {limit} s")
            time.sleep(1.5)
            t += 2


class Meter:
    """CPU used during one test: the relay's own processes (user + system
    from /proc/<pid>/stat, None for no relay) and the whole machine's busy
    time on the benchmark's CPUs (/proc/stat: every task and the kernel's
    interrupt and softirq work, which is where a send's cost lands when the
    kernel relays the data itself)."""

    def __init__(self, bench, relay):
        self.bench = bench
        self.roots = relay.roots
        self.t0 = procs.relay_ticks(self.roots)
        self.s0 = cpumod.read_stat()

    def stop(self):
        """(relay ticks or None, machine ticks)."""
        t1 = procs.relay_ticks(self.roots)
        s1 = cpumod.read_stat()
        relay = None if self.t0 is None or t1 is None else t1 - self.t0
        return relay, cpumod.busy_ticks(self.s0, s1, self.bench.machine_cpus)
