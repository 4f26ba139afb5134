"""The load tools (iperf3 and bench/tools/*.c): building them, running them
on the client CPUs, and reading what they print."""
import json
import re
import subprocess
import sys

TOOLS = ("echo_srv", "shortconn", "pingpong", "udp_rr", "udp_flood", "idleconn")


def build(src_dir, bin_dir):
    for t in TOOLS:
        r = subprocess.run(["cc", "-O2", "-pthread", "-o", f"{bin_dir}/{t}",
                            f"{src_dir}/{t}.c"])
        if r.returncode:
            sys.exit(f"cannot build {t}")


# ------------------------------------------------------------------ parsers

def kv(name, text):
    """The number after 'name=' in a tool's 'key=value ...' line, or None."""
    m = re.search(r"\b" + re.escape(name) + r"=([-0-9.e+]*)", text or "")
    if not m or not m.group(1):
        return None
    try:
        return float(m.group(1))
    except ValueError:
        return None


def parse_iperf(text):
    """iperf3 -J output -> (bits per second received or None, bytes of every
    interval including the omitted warm-up (the CPU time covers it) or None,
    error text)."""
    try:
        doc = json.loads(text)
    except ValueError:
        return None, None, ""
    bps = (doc.get("end") or {}).get("sum_received", {}).get("bits_per_second")
    intervals = doc.get("intervals") or []
    total = sum(i.get("sum", {}).get("bytes", 0) for i in intervals) if intervals else None
    return bps, total, str(doc.get("error") or "")


# ------------------------------------------------------------------ running

class Runner:
    def __init__(self, nice, client_cpus, first_client_cpu, bin_dir, err_path):
        self.nice = nice
        self.client_cpus = client_cpus
        self.first_client_cpu = first_client_cpu
        self.bin = bin_dir
        self.err_path = err_path

    def run(self, limit, cmd, cpus=None):
        """Runs a load tool with a time limit; its standard output."""
        with open(self.err_path, "ab") as err:
            r = subprocess.run(
                ["timeout", "-k", "3", str(limit), "nice", "-n", str(self.nice),
                 "taskset", "-c", cpus or self.client_cpus, *cmd],
                stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL)
        return r.stdout.decode(errors="replace")

    def iperf(self, port, secs, streams, omit):
        cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(secs)]
        if omit:
            cmd += ["-O", "1"]
        cmd += ["-P", str(streams), "-J", "--connect-timeout", "3000"]
        return parse_iperf(self.run(secs + 20, cmd))

    def shortconn(self, port, secs, threads):
        return self.run(secs + 20, [f"{self.bin}/shortconn", "-c", f"127.0.0.1:{port}",
                                    "-w", "64", "-t", str(threads), "-d", str(secs)])

    def pingpong(self, port, trips, warm, limit):
        # One connection: on one client CPU.
        return self.run(60, [f"{self.bin}/pingpong", "-c", f"127.0.0.1:{port}",
                             "-n", str(trips), "-w", str(warm), "-d", str(limit)],
                        cpus=str(self.first_client_cpu))

    def udp_rr(self, port, window, secs):
        return self.run(60, [f"{self.bin}/udp_rr", "-c", f"127.0.0.1:{port}", "-k", "16",
                             "-t", "2", "-W", str(window), "-d", str(secs)])

    def flood(self, port, size, secs, threads):
        return self.run(secs + 20, [f"{self.bin}/udp_flood", "send", "-c", f"127.0.0.1:{port}",
                                    "-s", str(size), "-d", str(secs), "-k", "4",
                                    "-t", str(threads)])
