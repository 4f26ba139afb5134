"""The report: the markdown tables (main table, whole-machine CPU, the
rounds' ratios and spread, the old build against the new, the targets) and
the raw figures as TSV."""
from .metrics import (BETTER, CPU_TESTS, LABEL, MACHINE_METRICS, METRICS, OLD, PEERS,
                      ROUND_MACHINE, ROUNDM, fmtv, stats)

ROUND_ALL = ROUNDM + ROUND_MACHINE
# Figures that have no meaning for the direct path, so no ratio to it.
NO_DIRECT = {"conn", "idle", "after"}


def x(v):
    return "n/a" if v is None else "%.2fx" % v


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


class Report:
    def __init__(self, bench, info):
        self.b = bench
        self.res = bench.results
        self.rt = bench.ratios
        self.info = info   # header facts gathered by run.py
        self.relays = bench.opts.relays
        self.peers = [p for p in PEERS if p in self.relays]
        self.old = OLD in self.relays and "tarnwick" in self.relays

    def get(self, m, r):
        return self.res.get(m, r)

    # ---------------------------------------------------------- comparisons

    def best_peer(self, m):
        best = bestv = None
        for p in self.peers:
            v = self.get(m, p)
            if v is None:
                continue
            if bestv is None or (v > bestv if BETTER[m] == "hi" else v < bestv):
                best, bestv = p, v
        return best, bestv

    def worst_ratio(self, m):
        """Worst of tarnwick's median ratios against the peers:
        (peer, median, lowest, highest) or None."""
        w = None
        for p in PEERS:
            if not self.rt.has(m, p):
                continue
            v = self.rt.med[(m, p)]
            if w is None or (v < w[1] if BETTER[m] == "hi" else v > w[1]):
                w = (p, v, self.rt.lo[(m, p)], self.rt.hi[(m, p)])
        return w

    def ratio_cell(self, m, p):
        if not self.rt.has(m, p):
            return "n/a"
        return "%.2fx (%.2f–%.2f)" % (self.rt.med[(m, p)], self.rt.lo[(m, p)], self.rt.hi[(m, p)])

    def compare(self, m, other):
        """tarnwick against `other` for metric m: a ratio (the median of the
        per-round ratios for round figures) or, for loss, a difference."""
        tw = self.get(m, "tarnwick")
        if m in ROUND_ALL:
            if m.startswith("cpu") and other == "direct":
                return "n/a"
            return x(self.rt.med.get((m, other)))
        if m.endswith("loss"):
            ov = self.get(m, other)
            return "n/a" if tw is None or ov is None else "%+.1f pp" % (tw - ov)
        if other == "direct" and (m in NO_DIRECT or m.startswith("cpu")):
            return "n/a"
        return x(ratio(tw, self.get(m, other)))

    # ---------------------------------------------------------- tables

    def figure_table(self, metrics, notes):
        cols = list(self.relays)
        head = "| Metric |" + "".join(f" {r} |" for r in cols)
        head += " best peer | tarnwick ÷ best peer | tarnwick ÷ direct |"
        rule = "|---|" + "---:|" * len(cols) + "---|---:|---:|"
        if self.old:
            head += f" tarnwick ÷ {OLD} |"
            rule += "---:|"
        out = [head, rule]
        for m in metrics:
            line = f"| {LABEL[m]}{' †' if m in ROUND_ALL else ''} |"
            for r in cols:
                line += " " + fmtv(m, self.get(m, r))
                if (m, r) in self.res.note:
                    notes.append(f"{r}, {LABEL[m]}: {self.res.note[(m, r)]}")
                    line += f" [{len(notes)}]"
                line += " |"
            if m in ROUND_ALL:
                # Medians of the per-round ratios; against the best peer the worst of them.
                w = self.worst_ratio(m)
                line += f" {w[0] if w else 'n/a'} | {x(w[1]) if w else 'n/a'} | {self.compare(m, 'direct')} |"
            else:
                bname, bval = self.best_peer(m)
                if m.endswith("loss"):
                    # Loss is compared as a difference in percentage points.
                    tw = self.get(m, "tarnwick")
                    dbest = "n/a" if tw is None or bval is None else "%+.1f pp" % (tw - bval)
                    line += f" {bname or 'n/a'} | {dbest} | {self.compare(m, 'direct')} |"
                else:
                    line += (f" {bname or 'n/a'} | {x(ratio(self.get(m, 'tarnwick'), bval))} |"
                             f" {self.compare(m, 'direct')} |")
            if self.old:
                line += f" {self.compare(m, OLD)} |"
            out.append(line)
        return out

    def header(self):
        o = self.b.opts
        i = self.info
        mode = "quick" if o.quick else "full"
        best = f", best of {o.repeat}" if o.repeat > 1 else ""
        only = f"; only {', '.join(o.only)}" if o.only else ""
        steal = "n/a" if self.b.round_steal is None else "%.1f" % self.b.round_steal
        c = self.b.cpus
        lines = [
            "## Relay benchmark", "",
            f"- Machine: {i['machine']}",
            f"- Relay CPUs: {self.b.relay_cpus} ({len(c.relay)}); target servers: "
            f"{','.join(map(str, c.server))}; load clients: {','.join(map(str, c.client))}"
            + (f" ({c.note})" if c.note else ""),
            f"- Mode: {mode}, {o.dur} s per phase-one test{best}, {o.conns} idle connections; "
            f"{o.rounds} alternating rounds of {o.round_trips} ping-pong round trips and "
            f"{o.round_secs} s per UDP request/response test; nice {o.nice}{only}, {i['date']}",
            f"- tarnwick: {i['tarnwick']}"]
        if OLD in self.relays:
            lines.append(f"- {OLD}: {i['tarnwick_old']}")
        lines += [
            f"- Peers: {i['peers']}",
            f"- Load average at start / end: {i['load_start']} / {i['load_end']}",
            f"- Shared machine (a VM): steal time on the relay CPUs {i['steal']:.1f} % over the "
            f"run, {steal} % over the rounds",
            ""]
        return lines

    def main_notes(self):
        return [
            "Higher is better for rates and throughput, lower for latency, loss, CPU and memory.",
            "† Alternating rounds (see below): each relay's median over the rounds (CPU: its total over",
            "them); the ratio columns give the medians of the per-round ratios, against the best peer the",
            "worst of them. Relay CPU: user+system time of the relay's processes (and their reaped",
            "children) from /proc/<pid>/stat over the test, divided by what it relayed: bytes (per GB),",
            "connections, round trips (a request and its answer), delivered datagrams.",
            "Memory: VmRSS of the daemon; for multi-process peers (socat forks per connection, nginx",
            "master+workers, one pen and one socat per forward) the sum of PSS over all their processes.",
            "haproxy has no UDP relay. Loss columns compare percentage points. pen allocates its",
            "connection table (-x 6000) at start, so its growth per connection is near zero and the",
            "cost shows in its idle RSS instead."]

    def machine_table(self, notes):
        if not any(self.get(m, r) is not None for m in MACHINE_METRICS for r in self.relays):
            return []
        cpus = ",".join(map(str, self.b.machine_cpus))
        return ["### CPU per operation, whole machine", "",
                f"Busy time (user, system, interrupts, softirq; /proc/stat) of CPUs {cpus} during each",
                "test, divided by its operations as above: the relay, the load tools, the target servers and",
                "the kernel's work for all of them, wherever it ran (a send's softirq runs on the sender's",
                "CPU). The direct column is what the load costs without a relay; a relay's cost is its",
                "figure minus direct's. Other work on these CPUs counts too.", ""] + \
            self.figure_table(MACHINE_METRICS, notes) + [""]

    def rounds_tables(self):
        b = self.b
        o = b.opts
        if "tarnwick" not in b.rr_relays:
            return []
        cols = [p for p in ["direct", OLD] + PEERS if p in b.rr_relays]
        out = ["### Alternating rounds: tarnwick ÷ each relay", "",
               f"{o.rounds} rounds; in each, every test ran once through every relay, in an order shuffled per test",
               "and round, with all relays running at once on the relay CPUs and one carrying load at a time",
               f"({o.round_trips} ping-pong round trips, {o.round_secs} s per UDP test). Cell: median of the per-round",
               "ratios tarnwick ÷ that relay (lowest–highest round). Against the best peer: the worst of the",
               "peers' medians (highest for latency and CPU, lowest for rates)."]
        if o.rounds < 10:
            out.append("Fewer than 10 rounds: a check of the harness, not figures to go by.")
        out += ["", "| Test |" + "".join(f" {p} |" for p in cols) + " against the best peer |",
                "|---|" + "---:|" * len(cols) + "---|"]
        for m in ROUND_ALL:
            if m in ROUND_MACHINE and not any(self.rt.has(m, p) for p in cols):
                continue
            line = f"| {LABEL[m]} |" + "".join(f" {self.ratio_cell(m, p)} |" for p in cols)
            w = self.worst_ratio(m)
            line += f" {self.ratio_cell(m, w[0])} {w[0]} |" if w else " n/a |"
            out.append(line)
        out.append("")
        return out

    def spread_table(self):
        """Every relay's round figures: median and spread."""
        b = self.b
        if not b.rr_relays:
            return []
        out = ["### Spread over the rounds", "",
               "Each relay's figure per round: median (lowest–highest; interquartile range in brackets).",
               "CPU per round is coarse (10 ms ticks); the main table's CPU figures divide the total.", "",
               "| Test |" + "".join(f" {r} |" for r in b.rr_relays), "|---|" + "---:|" * len(b.rr_relays)]
        for m in ROUND_ALL:
            cells = []
            for r in b.rr_relays:
                st = stats(self.res.round_values(m, r, b.opts.rounds))
                cells.append("n/a" if not st else
                             f"{fmtv(m, st[0])} ({fmtv(m, st[1])}–{fmtv(m, st[2])}; "
                             f"[{fmtv(m, st[3])}–{fmtv(m, st[4])}])")
            if any(c != "n/a" for c in cells):
                out.append(f"| {LABEL[m]} |" + "".join(f" {c} |" for c in cells))
        out.append("")
        return out

    def repeats_table(self):
        """--repeat N: every phase-one figure's median and spread over the
        repeats (the main table keeps the best)."""
        o = self.b.opts
        if o.repeat < 2:
            return []
        out = ["### Spread over the repeats", "",
               f"Each phase-one test ran {o.repeat} times; the main table keeps the best figure (CPU: the",
               "total over the repeats). Here: median (lowest–highest) over the repeats.", "",
               "| Metric |" + "".join(f" {r} |" for r in self.relays), "|---|" + "---:|" * len(self.relays)]
        for m in METRICS + MACHINE_METRICS:
            if m in ROUND_ALL:
                continue
            cells = []
            for r in self.relays:
                st = stats(self.res.reps.get((m, r), []))
                cells.append("n/a" if not st else f"{fmtv(m, st[0])} ({fmtv(m, st[1])}–{fmtv(m, st[2])})")
            if any(c != "n/a" for c in cells):
                out.append(f"| {LABEL[m]} |" + "".join(f" {c} |" for c in cells))
        out.append("")
        return out

    def verdict(self, m, lo, hi, spread):
        """From the range of ratios (or of the two builds' figures) that
        every run agrees on."""
        lower_better = BETTER[m] == "lo"
        if (lo > 1 and lower_better) or (hi < 1 and not lower_better):
            return "worse"
        if (hi < 1 and lower_better) or (lo > 1 and not lower_better):
            return "better"
        return f"within the {spread}' spread"

    def old_table(self):
        """The new build against the old: better or worse beyond the rounds'
        spread, for every figure."""
        if not self.old:
            return []
        out = [f"### tarnwick against {OLD}", "",
               f"Ratio tarnwick ÷ {OLD} (loss: difference). Round figures: the median of the per-round",
               "ratios, with the lowest and highest round; \"worse\" or \"better\" when every round says so,",
               "else within the rounds' spread. Phase-one figures: the best of --repeat runs; with two or more,",
               "\"worse\" or \"better\" when the two builds' ranges over the repeats do not overlap.", "",
               f"| Metric | tarnwick | {OLD} | ratio | verdict |", "|---|---:|---:|---:|---|"]
        for m in METRICS + MACHINE_METRICS:
            tw, ov = self.get(m, "tarnwick"), self.get(m, OLD)
            if tw is None and ov is None:
                continue
            verdict = "one run"
            cell = self.compare(m, OLD)
            a, b = self.res.reps.get((m, "tarnwick"), []), self.res.reps.get((m, OLD), [])
            if m in ROUND_ALL and self.rt.has(m, OLD):
                cell = self.ratio_cell(m, OLD)
                verdict = self.verdict(m, self.rt.lo[(m, OLD)], self.rt.hi[(m, OLD)], "rounds")
            elif m not in ROUND_ALL and not m.endswith("loss") and len(a) > 1 and len(b) > 1 \
                    and min(b) > 0:
                # Repeats: one build's worst against the other's best.
                verdict = self.verdict(m, min(a) / max(b), max(a) / min(b), "repeats")
            out.append(f"| {LABEL[m]} | {fmtv(m, tw)} | {fmtv(m, ov)} | {cell} | {verdict} |")
        out.append("")
        return out

    def targets(self):
        if "tarnwick" not in self.relays:
            return []
        out = ["### Targets (tarnwick against the best peer of this run; rounds: against every peer)", "",
               "| Target | Result | Figures |", "|---|---|---|"]

        def check(desc, ok, detail):
            out.append(f"| {desc} | {'met' if ok else 'MISSED'} | {detail} |")
        for m, factor, desc in [("bulk1", 1, "TCP bulk 1 stream ≥ best peer"),
                                ("bulk8", 1, "TCP bulk 8 streams ≥ best peer"),
                                ("short", 1, "Short connections/s ≥ best peer"),
                                ("fl64", 1.5, "UDP flood 64 B delivered ≥ 1.5x best peer"),
                                ("fl1400", 1.5, "UDP flood 1400 B delivered ≥ 1.5x best peer")]:
            bname, bval = self.best_peer(m)
            tw = self.get(m, "tarnwick")
            if tw is None or bval is None:
                check(desc, False, f"no figure (tarnwick {fmtv(m, tw)}, best peer {fmtv(m, bval)})")
                continue
            ok = tw >= factor * bval if BETTER[m] == "hi" else tw <= factor * bval
            check(desc, ok, f"tarnwick {fmtv(m, tw)}, {bname} {fmtv(m, bval)} ({x(ratio(tw, bval))})")
        # Over the rounds: the median of the per-round ratios against every peer.
        for m, factor, desc in [("pp99", 0.8, "Ping-pong p99 ≤ 0.8x every peer (rounds)"),
                                ("udprr", 1.3, "UDP req/resp (1 in flight per socket) ≥ 1.3x every peer (rounds)"),
                                ("udprr4", 1.5, "UDP req/resp (4 in flight per socket) ≥ 1.5x every peer (rounds)")]:
            w = self.worst_ratio(m)
            if not w:
                check(desc, False, "no figure")
                continue
            ok = w[1] >= factor if BETTER[m] == "hi" else w[1] <= factor
            check(desc, ok, "worst: %s, median %.2fx (rounds %.2f–%.2f)" % w)
        # CPU per operation below every peer's, on every test.
        for m in METRICS:
            if not m.startswith("cpu"):
                continue
            tw = self.get(m, "tarnwick")
            desc = f"{LABEL[m]} < every peer"
            if m in ROUNDM:
                w = self.worst_ratio(m)
                if tw is None or not w:
                    check(desc, False, "no figure")
                    continue
                check(desc, w[1] < 1, f"tarnwick {fmtv(m, tw)}; worst median ratio {x(w[1])} ({w[0]})")
            else:
                bname, bval = self.best_peer(m)
                if tw is None or bval is None:
                    check(desc, False, "no figure")
                    continue
                check(desc, tw < bval, f"tarnwick {fmtv(m, tw)}, {bname} {fmtv(m, bval)} ({x(ratio(tw, bval))})")
        for m in ("fl64loss", "fl1400loss"):
            bname, bval = self.best_peer(m)
            tw = self.get(m, "tarnwick")
            if tw is None or bval is None:
                check(f"{LABEL[m]} ≤ best peer", False, "no figure")
                continue
            check(f"{LABEL[m].split(' (')[0]} ≤ best peer", tw <= bval + 0.05,
                  f"tarnwick {fmtv(m, tw)} %, {bname} {fmtv(m, bval)} %")
        tw, bval = self.get("conn", "tarnwick"), self.get("conn", "haproxy")
        if tw is not None and bval is not None:
            check("RSS per idle connection ≤ half of haproxy's", tw <= bval / 2,
                  f"tarnwick {fmtv('conn', tw)} KiB, haproxy {fmtv('conn', bval)} KiB")
        else:
            check("RSS per idle connection ≤ half of haproxy's", False,
                  f"no figure (tarnwick {fmtv('conn', tw)}, haproxy {fmtv('conn', bval)})")
        tw = self.get("idle", "tarnwick")
        if tw is not None:
            check("Idle RSS ≤ 8 MiB", tw <= 8, f"tarnwick {fmtv('idle', tw)} MiB")
        else:
            check("Idle RSS ≤ 8 MiB", False, "no figure")
        return out

    def render(self):
        notes = []
        out = self.header() + self.figure_table(METRICS, notes) + [""] + self.main_notes()
        machine = self.machine_table(notes)
        if notes:
            out.append("")
            out += [f"[{i + 1}] {n}" for i, n in enumerate(notes)]
        out.append("")
        out += machine + self.rounds_tables() + self.spread_table() + self.repeats_table() + self.old_table() + self.targets()
        return "\n".join(out)


def g(v):
    return "" if v is None else "%.6g" % v


def write_tsv(path, res, relays):
    with open(path, "w") as f:
        f.write("metric" + "".join(f"\t{r}" for r in relays) + "\n")
        for m in METRICS + MACHINE_METRICS:
            f.write(m + "".join(f"\t{g(res.get(m, r))}" for r in relays) + "\n")


def write_rounds_tsv(path, res):
    """Every figure of every round, for a closer look at the spread."""
    with open(path, "w") as f:
        f.write("metric\trelay\tround\tvalue\n")
        for (m, r, k) in sorted(res.rv, key=lambda t: (t[0], t[1], t[2])):
            f.write(f"{m}\t{r}\t{k}\t{g(res.rv[(m, r, k)])}\n")
