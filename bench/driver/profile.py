"""--profile: perf record on the relay CPUs and perf stat counts of the
relay's system calls during a test, written as a flat profile per relay and
test. Without --profile only the relay CPUs' busy share is logged."""
import os
import signal
import subprocess
import time

from . import cpus as cpumod
from . import procs
from .context import log

# System calls counted per operation in a profile (those a relay makes).
SYSCALLS = ("epoll_wait epoll_pwait epoll_ctl recvmmsg sendmmsg recvmsg sendmsg recvfrom sendto "
            "read write readv writev splice accept4 connect socket setsockopt shutdown close "
            "timerfd_settime futex io_uring_enter").split()


class Profiler:
    def __init__(self, bench, prof_dir):
        self.bench = bench
        self.dir = prof_dir
        self.rec = self.stat = None
        self.mark = None
        self.name = ""

    def start(self, relay, test):
        b = self.bench
        self.mark = cpumod.read_stat()
        self.name = f"{relay.name}-{test}"
        if not b.opts.profile or not relay.procs:
            return
        w = b.work
        with open(f"{w}/perf-{self.name}.log", "wb") as lf:
            self.rec = subprocess.Popen(
                ["perf", "record", "-q", "-a", "-C", b.relay_cpus, "-F", "1999", "-g",
                 "-o", f"{w}/perf-{self.name}.data"], stdout=lf, stderr=subprocess.STDOUT)
        # Counting tracepoints costs the relay little next to recording every call.
        ev = ",".join(["raw_syscalls:sys_enter,context-switches,cpu-migrations"] +
                      [f"syscalls:sys_enter_{s}" for s in SYSCALLS])
        pids = ",".join(str(p) for p in procs.tree_pids(relay.roots))
        self.stat = subprocess.Popen(
            ["perf", "stat", "-x,", "-e", ev, "-p", pids, "-o", f"{w}/stat-{self.name}.csv"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def abort(self):
        for p in (self.rec, self.stat):
            if p and p.poll() is None:
                p.send_signal(signal.SIGINT)
                p.wait()
        self.rec = self.stat = None

    def stop(self, ops):
        b = self.bench
        busy = cpumod.busy_pct(self.mark, cpumod.read_stat(), b.cpus.relay)
        log(f"{self.name}: relay CPUs {busy}% busy")
        if not self.rec:
            return
        self.abort()
        os.makedirs(self.dir, exist_ok=True)
        data = f"{b.work}/perf-{self.name}.data"
        unit, div = "operation", ops or 0
        if "bulk" in self.name:
            unit, div = "GB", (ops or 0) / 1e9
        out = [f"# {self.name}: perf cpu-clock samples on the relay CPUs ({b.relay_cpus}), all processes",
               f"## relay's system calls and context switches per {unit} ({ops or ''} operations; bulk: bytes)"]
        try:
            with open(f"{b.work}/stat-{self.name}.csv") as f:
                for line in f:
                    c = line.rstrip("\n").split(",")
                    if len(c) < 3 or not c[0].isdigit() or int(c[0]) == 0:
                        continue
                    name = c[2]
                    if name.startswith("syscalls:sys_enter_"):
                        name = name[len("syscalls:sys_enter_"):]
                    elif name == "raw_syscalls:sys_enter":
                        name = "all system calls"
                    n = int(c[0])
                    out.append("%12d  %10.3f  %s" % (n, n / div if div > 0 else 0, name))
        except OSError:
            pass

        def report(title, args, strip=False):
            out.append(title)
            r = subprocess.run(["perf", "report", "-i", data, "--stdio", *args, "-g", "none"],
                               capture_output=True, text=True)
            for line in r.stdout.splitlines():
                if line.startswith("#") or not line:
                    continue
                out.append(line.rstrip() if strip else line)
        report("## by command", ["--no-children", "-F", "overhead,comm", "--percent-limit", "0.5"])
        report("## by symbol (self)", ["--no-children", "-F", "overhead,comm,dso,sym",
                                       "--percent-limit", "0.4"], True)
        report("## by symbol, including callees (top)", ["--children", "--sort", "comm,sym",
                                                         "--percent-limit", "3"], True)
        path = f"{self.dir}/{self.name}.txt"
        with open(path, "w") as f:
            f.write("\n".join(out) + "\n")
        log(f"profile written to {path}")
