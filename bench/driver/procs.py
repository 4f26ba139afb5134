"""Processes the benchmark starts: each in a process group of its own,
pinned and niced, stopped when the run ends; their trees, CPU time and
memory from /proc; listening ports."""
import os
import signal
import subprocess
import time


class Spawner:
    """Starts programs in process groups of their own and remembers them, so
    that every one is stopped at the end whatever happened."""

    def __init__(self, nice):
        self.nice = nice
        self.started = []

    def spawn(self, cpus, log_path, cmd):
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(
                ["nice", "-n", str(self.nice), "taskset", "-c", cpus, *cmd],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)
        self.started.append(proc)
        return proc

    def forget(self, proc):
        if proc in self.started:
            self.started.remove(proc)

    def stop(self, proc):
        stop_group(proc)
        self.forget(proc)

    def stop_all(self):
        for proc in list(self.started):
            self.stop(proc)


def stop_group(proc):
    """TERM to the process group, KILL after 5 s."""
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        try:
            proc.terminate()
        except ProcessLookupError:
            pass
    for _ in range(50):
        proc.poll()
        try:
            os.killpg(proc.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


def port_busy(proto, port):
    flag = "-lun" if proto == "udp" else "-ltn"
    out = subprocess.run(["ss", "-H", flag, f"sport = :{port}"],
                         capture_output=True, text=True).stdout
    return bool(out.strip())


def wait_ports(proc, endpoints):
    """Waits up to 10 s for each 'proto:port' to listen while proc lives."""
    for endpoint in endpoints:
        proto, port = endpoint.split(":")
        for _ in range(100):
            if port_busy(proto, int(port)):
                break
            if proc.poll() is not None:
                return False
            time.sleep(0.1)
        else:
            return False
    return True


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def parse_proc_stat(text):
    """Fields of /proc/<pid>/stat after the command name (which may hold
    spaces and parentheses): [state, ppid, ...]."""
    return text[text.rindex(")") + 2:].split()


def process_table():
    """{pid: ppid} of every process."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            text = _read(f"/proc/{name}/stat")
            if text:
                table[int(name)] = int(parse_proc_stat(text)[1])
    return table


def descendants(roots, table):
    """The roots and every process below them in {pid: ppid}."""
    keep = set(roots)
    changed = True
    while changed:
        changed = False
        for pid, ppid in table.items():
            if pid not in keep and ppid in keep:
                keep.add(pid)
                changed = True
    return sorted(keep)


def tree_pids(roots):
    return descendants(roots, process_table()) if roots else []


def ticks_of(text):
    """utime + stime + cutime + cstime (clock ticks) from /proc/<pid>/stat:
    with the reaped children's time, since socat's per-connection children
    end inside a test."""
    f = parse_proc_stat(text)
    return sum(int(x) for x in f[11:15])


def relay_ticks(roots):
    """CPU time of every process in the trees rooted at roots; None for no
    roots (the direct path has no relay)."""
    if not roots:
        return None
    total = 0
    for pid in tree_pids(roots):
        text = _read(f"/proc/{pid}/stat")
        if text:
            total += ticks_of(text)
    return total


def _status_kib(pid, key):
    text = _read(f"/proc/{pid}/status") or ""
    for line in text.splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return None


def relay_mem_kib(roots):
    """VmRSS for a single process; for several (forking or multi-process
    peers) the sum of PSS, so shared pages count once."""
    pids = tree_pids(roots)
    if len(pids) == 1:
        return _status_kib(pids[0], "VmRSS")
    total = 0
    for pid in pids:
        text = _read(f"/proc/{pid}/smaps_rollup") or ""
        for line in text.splitlines():
            if line.startswith("Pss:"):
                total += int(line.split()[1])
                break
    return total


def anon_file_note(pid):
    anon = _status_kib(pid, "RssAnon") or 0
    file = _status_kib(pid, "RssFile") or 0
    return (f"{anon} KiB anonymous, {file} KiB file-backed "
            "(program and shared libraries)")
