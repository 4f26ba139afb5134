"""CPU sets for the relays, the target servers and the load clients, and
readings of /proc/stat over them (busy share, steal, busy time)."""
from dataclasses import dataclass


def expand(cpu_list):
    """'0-2,5' -> [0, 1, 2, 5]."""
    out = []
    for part in cpu_list.split(","):
        part = part.strip()
        if "-" in part:
            a, b = part.split("-", 1)
            out.extend(range(int(a), int(b) + 1))
        elif part:
            out.append(int(part))
    return out


def join(cpus):
    return ",".join(str(c) for c in cpus)


@dataclass
class CpuSets:
    relay: list
    server: list
    client: list
    note: str = ""

    @property
    def iperf_server(self):
        # iperf3's server on the first server CPU, the echo threads and the
        # UDP sink on the rest.
        return [self.server[0]]

    @property
    def echo(self):
        return self.server[1:] if len(self.server) > 1 else self.server

    @property
    def echo_threads(self):
        return len(self.echo) if len(self.server) > 1 else 1

    @property
    def client_threads(self):
        return min(len(self.client), 4)


def allocate(avail, ncpus, relay_list="", server_list="", client_list=""):
    """Splits the CPUs this process may use into the three sets."""
    avail = list(avail)
    notes = []
    if not relay_list:
        if len(avail) >= ncpus + 3:
            # Leave the first CPU to the rest of the system.
            relay, rest = avail[1:1 + ncpus], avail[ncpus + 1:]
        elif len(avail) > ncpus:
            relay, rest = avail[:ncpus], avail[ncpus:]
        else:
            relay, rest = list(avail), list(avail)
            notes.append(f"only {len(avail)} CPUs: relays and load share them")
    else:
        relay = expand(relay_list)
        rest = [c for c in avail if c not in relay]
        if not rest:
            rest = list(avail)
            notes.append("relay CPUs cover every CPU: load shares them")
    server = expand(server_list) if server_list else None
    client = expand(client_list) if client_list else None
    if server is None or client is None:
        if len(rest) >= 2:
            nsrv = min((len(rest) + 1) // 2, 6)
            server = server if server is not None else rest[:nsrv]
            client = client if client is not None else rest[nsrv:]
        else:
            server = server if server is not None else list(rest)
            client = client if client is not None else list(rest)
            notes.append("servers and clients share CPUs")
    return CpuSets(relay, server, client, "; ".join(notes))


# /proc/stat columns after the name: user nice system idle iowait irq softirq
# steal guest guest_nice. guest time is inside user already.
def parse_stat(text):
    """Per-CPU tick counters: {cpu: [user, nice, system, idle, iowait, irq,
    softirq, steal]}."""
    cpus = {}
    for line in text.splitlines():
        f = line.split()
        if not f or not f[0].startswith("cpu") or f[0] == "cpu":
            continue
        vals = [int(x) for x in f[1:9]]
        vals += [0] * (8 - len(vals))
        cpus[int(f[0][3:])] = vals
    return cpus


def read_stat(path="/proc/stat"):
    with open(path) as f:
        return parse_stat(f.read())


def _busy(v):
    user, nice, system, _idle, _iowait, irq, softirq, _steal = v
    return user + nice + system + irq + softirq


def busy_ticks(a, b, cpus):
    """Busy ticks (user, system, interrupts, softirq) of `cpus` from reading
    a to reading b: the work done there by any task or by the kernel on its
    behalf, softirq included."""
    return sum(_busy(b[c]) - _busy(a[c]) for c in cpus if c in a and c in b)


def busy_pct(a, b, cpus):
    """Busy share in percent (steal left out: it is not work done here)."""
    busy = idle = 0
    for c in cpus:
        if c in a and c in b:
            busy += _busy(b[c]) - _busy(a[c])
            idle += (b[c][3] + b[c][4]) - (a[c][3] + a[c][4])
    return round(100 * busy / (busy + idle)) if busy + idle else 0


def steal_pct(a, b, cpus):
    """Steal time (CPU the hypervisor gave to other guests) in percent."""
    steal = total = 0
    for c in cpus:
        if c in a and c in b:
            steal += b[c][7] - a[c][7]
            total += sum(b[c]) - sum(a[c])
    return 100 * steal / total if total > 0 else 0.0
