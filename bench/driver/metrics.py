"""The figures the benchmark reports: their names, labels, which way is
better, how they are printed; and the store they are kept in."""

METRICS = ["bulk1", "cpubulk1", "bulk8", "cpubulk8", "short", "cpushort", "pp50", "pp99",
           "cpupp", "udprr", "cpuudprr", "udprr4", "cpuudprr4", "fl64", "fl64loss", "cpufl64",
           "fl1400", "fl1400loss", "cpufl1400", "conn", "idle", "after"]

LABEL = {
    "bulk1": "TCP bulk, 1 stream (Gbit/s)",
    "cpubulk1": "TCP bulk, 1 stream: relay CPU (ms per GB)",
    "bulk8": "TCP bulk, 8 streams (Gbit/s)",
    "cpubulk8": "TCP bulk, 8 streams: relay CPU (ms per GB)",
    "short": "Short connections, 64 workers (conn/s)",
    "cpushort": "Short connections: relay CPU (µs per connection)",
    "pp50": "Ping-pong p50, 1 byte (µs)",
    "pp99": "Ping-pong p99, 1 byte (µs)",
    "cpupp": "Ping-pong: relay CPU (µs per round trip)",
    "udprr": "UDP req/resp, 16 sockets × 1 in flight, 64 B (resp/s)",
    "cpuudprr": "UDP req/resp, 1 in flight: relay CPU (µs per round trip)",
    "udprr4": "UDP req/resp, 16 sockets × 4 in flight, 64 B (resp/s)",
    "cpuudprr4": "UDP req/resp, 4 in flight: relay CPU (µs per round trip)",
    "fl64": "UDP flood 64 B, delivered (dgram/s)",
    "fl64loss": "UDP flood 64 B, loss (%)",
    "cpufl64": "UDP flood 64 B: relay CPU (µs per delivered datagram)",
    "fl1400": "UDP flood 1400 B, delivered (dgram/s)",
    "fl1400loss": "UDP flood 1400 B, loss (%)",
    "cpufl1400": "UDP flood 1400 B: relay CPU (µs per delivered datagram)",
    "conn": "RSS per idle TCP connection (KiB)",
    "idle": "Idle RSS of the daemon (MiB)",
    "after": "RSS after the run (MiB)",
}

BETTER = {"bulk1": "hi", "bulk8": "hi", "short": "hi", "pp50": "lo", "pp99": "lo",
          "udprr": "hi", "udprr4": "hi", "fl64": "hi", "fl64loss": "lo", "fl1400": "hi",
          "fl1400loss": "lo", "conn": "lo", "idle": "lo", "after": "lo"}
FMT = {"bulk1": "%.2f", "bulk8": "%.2f", "short": "%.0f", "pp50": "%.1f", "pp99": "%.1f",
       "udprr": "%.0f", "udprr4": "%.0f", "fl64": "%.0f", "fl64loss": "%.1f", "fl1400": "%.0f",
       "fl1400loss": "%.1f", "conn": "%.2f", "idle": "%.2f", "after": "%.2f"}

# CPU per operation: the relay's own (/proc/<pid>/stat) as "cpu<test>", the
# whole machine's (/proc/stat over the benchmark's CPUs) as "mcpu<test>".
CPU_TESTS = ["bulk1", "bulk8", "short", "pp", "udprr", "udprr4", "fl64", "fl1400"]
CPU_UNIT = {"bulk1": "ms per GB", "bulk8": "ms per GB", "short": "µs per connection",
            "pp": "µs per round trip", "udprr": "µs per round trip",
            "udprr4": "µs per round trip", "fl64": "µs per delivered datagram",
            "fl1400": "µs per delivered datagram"}
CPU_NAME = {"bulk1": "TCP bulk, 1 stream", "bulk8": "TCP bulk, 8 streams",
            "short": "Short connections", "pp": "Ping-pong",
            "udprr": "UDP req/resp, 1 in flight", "udprr4": "UDP req/resp, 4 in flight",
            "fl64": "UDP flood 64 B", "fl1400": "UDP flood 1400 B"}
# Seconds per operation -> the unit above (ms per GB, µs per operation).
CPU_SCALE = {}
MACHINE_METRICS = []
for _t in CPU_TESTS:
    for _prefix in ("cpu", "mcpu"):
        _m = _prefix + _t
        CPU_SCALE[_m] = 1e12 if _t.startswith("bulk") else 1e6
        BETTER[_m] = "lo"
        FMT[_m] = "%.0f" if _t.startswith("bulk") else "%.2f"
    MACHINE_METRICS.append("mcpu" + _t)
    LABEL["mcpu" + _t] = f"{CPU_NAME[_t]}: machine CPU ({CPU_UNIT[_t]})"

# Measured in the alternating rounds: the table shows each relay's median
# (CPU: total over the rounds) and the medians of the per-round ratios.
ROUNDM = ["pp50", "pp99", "cpupp", "udprr", "cpuudprr", "udprr4", "cpuudprr4"]
ROUND_MACHINE = ["mcpupp", "mcpuudprr", "mcpuudprr4"]

PEERS = ["socat", "haproxy", "nginx", "rinetd", "pen"]
# The second tarnwick build of a run (--tarnwick-old): a column of its own,
# compared like a peer but never counted as one.
OLD = "tarnwick-old"


def fmtv(metric, value):
    return "n/a" if value is None else FMT[metric] % value


def stats(values):
    """(median, lowest, highest, first quartile, third quartile, count) of
    the numbers, quartiles by linear interpolation; None for none."""
    v = sorted(values)
    n = len(v)
    if not n:
        return None

    def q(p):
        i = p * (n - 1)
        f = int(i)
        return v[f] + (i - f) * (v[min(f + 1, n - 1)] - v[f])
    return q(0.5), v[0], v[-1], q(0.25), q(0.75), n


class Results:
    """Figures by (metric, relay), footnotes, every round's figures and the
    CPU book."""

    def __init__(self, clk_tck):
        self.res = {}
        self.note = {}
        self.rv = {}      # (metric, relay, round) -> figure of that round
        self.rlost = {}   # (test, relay) -> UDP requests timed out over the rounds
        self.cpu_t = {}   # (metric, relay) -> ticks summed over every run
        self.cpu_n = {}   # (metric, relay) -> operations summed over every run
        self.reps = {}    # (metric, relay) -> phase-one figure of every repeat
        self.clk_tck = clk_tck

    def put(self, m, r, v):
        self.res[(m, r)] = v

    def get(self, m, r):
        return self.res.get((m, r))

    def beats(self, m, r, v):
        old = self.res.get((m, r))
        if old is None:
            return True
        return v > old if BETTER[m] == "hi" else v < old

    def put_best(self, m, r, v):
        """Keeps the best of repeated measurements."""
        self.record(m, r, v)
        if self.beats(m, r, v):
            self.put(m, r, v)

    def record(self, m, r, v):
        """One repeat's figure, for the spread over the repeats."""
        if v is not None:
            self.reps.setdefault((m, r), []).append(v)

    # CPU is summed over every run of a test (repeats, rounds) and divided by
    # every operation of those runs: ticks are 10 ms, so short runs alone
    # would be coarse.
    def cpu_add(self, m, r, ticks, ops):
        if ticks is None or not ops or ops <= 0:
            return
        self.cpu_t[(m, r)] = self.cpu_t.get((m, r), 0) + ticks
        self.cpu_n[(m, r)] = self.cpu_n.get((m, r), 0) + ops

    def per_op(self, m, ticks, ops):
        if not ops or ops <= 0:
            return None
        return ticks / self.clk_tck / ops * CPU_SCALE[m]

    def cpu_fill(self):
        for (m, r), t in self.cpu_t.items():
            self.put(m, r, self.per_op(m, t, self.cpu_n[(m, r)]))

    def round_values(self, m, r, rounds):
        return [self.rv[(m, r, k)] for k in range(1, rounds + 1)
                if self.rv.get((m, r, k)) is not None]
