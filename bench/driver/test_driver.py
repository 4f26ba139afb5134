"""Self-test of the benchmark driver on recorded tool outputs and made-up
figures; runs no benchmark. python3 -m unittest driver.test_driver (in bench/)."""
import json
import unittest

from driver import cpus, metrics, options, procs, report, rounds, tools

# Lines as the tools print them (bench/tools/*.c).
PINGPONG = "n=3000 p50=85.7 p90=95.1 p99=103.9 p999=160.2 max=410.0 mean=88.0 trips=3200\n"
UDP_RR = "replies=80000 lost=12 secs=0.400 rate=200000 p50=70.1 p99=140.3 total=80016\n"
SHORTCONN = "conns=14490 errors=3 secs=1.000 rate=14490\n"
FLOOD_SEND = "sent=850432 secs=1.000 rate=850253\n"
FLOOD_SINK = "received=306747 bytes=19631808\n"
IDLE = "ready open=998 failed=2\n"

# iperf3 -J, trimmed to what the driver reads.
IPERF_OK = json.dumps({
    "intervals": [{"sum": {"bytes": 4000000000, "omitted": True}},
                  {"sum": {"bytes": 4500000000, "omitted": False}}],
    "end": {"sum_sent": {"bits_per_second": 3.61e10},
            "sum_received": {"bits_per_second": 3.6e10}}})
IPERF_FAILED = json.dumps({"start": {}, "intervals": [], "end": {},
                           "error": "unable to connect to server: Connection refused"})

STAT_A = """cpu  100 0 50 1000 5 0 0 0 0 0
cpu0 10 0 5 100 1 1 1 2 0 0
cpu1 20 1 10 200 0 2 3 0 0 0
intr 12345
"""
STAT_B = """cpu  300 0 90 1100 5 0 0 0 0 0
cpu0 30 0 15 110 1 1 2 4 0 0
cpu1 20 1 10 300 0 2 3 0 0 0
"""


class ParsersTest(unittest.TestCase):
    def test_key_values(self):
        cases = [(PINGPONG, "p50", 85.7), (PINGPONG, "p99", 103.9), (PINGPONG, "trips", 3200),
                 (UDP_RR, "rate", 200000), (UDP_RR, "lost", 12), (UDP_RR, "total", 80016),
                 (SHORTCONN, "conns", 14490), (SHORTCONN, "errors", 3),
                 (FLOOD_SEND, "sent", 850432), (FLOOD_SINK, "received", 306747),
                 (IDLE, "open", 998), (PINGPONG, "p90", 95.1),
                 # A key that is a prefix of another, a missing key, no output.
                 (UDP_RR, "p9", None), (SHORTCONN, "lost", None), ("", "rate", None),
                 ("rate=\n", "rate", None), ("x=1.5e+06", "x", 1.5e6)]
        for text, key, want in cases:
            with self.subTest(key=key, text=text):
                self.assertEqual(tools.kv(key, text), want)

    def test_iperf(self):
        bps, total, err = tools.parse_iperf(IPERF_OK)
        self.assertEqual(bps, 3.6e10)
        # Every interval counts, the omitted warm-up too: the CPU time covers it.
        self.assertEqual(total, 8500000000)
        bps, total, err = tools.parse_iperf(IPERF_FAILED)
        self.assertIsNone(bps)
        self.assertIn("Connection refused", err)
        self.assertEqual(tools.parse_iperf("iperf3: error - cut short"), (None, None, ""))

    def test_proc_stat(self):
        a, b = cpus.parse_stat(STAT_A), cpus.parse_stat(STAT_B)
        self.assertEqual(sorted(a), [0, 1])  # the "cpu" total line is not a CPU
        # cpu0: user +20, system +10, softirq +1; cpu1 idle only.
        self.assertEqual(cpus.busy_ticks(a, b, [0]), 31)
        self.assertEqual(cpus.busy_ticks(a, b, [0, 1]), 31)
        self.assertEqual(cpus.busy_ticks(a, b, [1, 7]), 0)   # a CPU not there counts nothing
        self.assertEqual(cpus.busy_pct(a, b, [0]), 76)       # 31 busy, 10 idle
        self.assertAlmostEqual(cpus.steal_pct(a, b, [0]), 100 * 2 / 43)

    def test_process_stat(self):
        # A command name may hold spaces and parentheses.
        line = "4242 (my (odd) relay) S 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 2 1 20 0 1 0"
        f = procs.parse_proc_stat(line)
        self.assertEqual(f[1], "1")
        self.assertEqual(procs.ticks_of(line), 7 + 3 + 2 + 1)

    def test_tree(self):
        table = {1: 0, 10: 1, 11: 10, 12: 11, 20: 1, 21: 20, 30: 12}
        self.assertEqual(procs.descendants([10], table), [10, 11, 12, 30])
        self.assertEqual(procs.descendants([21, 99], table), [21, 99])


class CpuSetsTest(unittest.TestCase):
    def test_expand(self):
        self.assertEqual(cpus.expand("0-2,5,,9-10"), [0, 1, 2, 5, 9, 10])

    def test_allocate(self):
        cases = [
            # (available, ncpus, relay, server, client) -> relay, server, client, note
            (list(range(15)), 2, "", "", "", [1, 2], [3, 4, 5, 6, 7, 8],
             [9, 10, 11, 12, 13, 14], ""),
            (list(range(15)), 2, "9,10", "11,12", "13,14", [9, 10], [11, 12], [13, 14], ""),
            (list(range(4)), 2, "", "", "", [0, 1], [2], [3], ""),
            ([0, 1], 2, "", "", "", [0, 1], [0], [1], "only 2 CPUs: relays and load share them"),
            ([0, 1, 2], 2, "", "", "", [0, 1], [2], [2], "servers and clients share CPUs"),
            ([0, 1, 2], 2, "0-2", "", "", [0, 1, 2], [0, 1], [2],
             "relay CPUs cover every CPU: load shares them"),
        ]
        for avail, n, r, s, c, wr, ws, wc, note in cases:
            with self.subTest(avail=avail, relay=r):
                got = cpus.allocate(avail, n, r, s, c)
                self.assertEqual((got.relay, got.server, got.client, got.note), (wr, ws, wc, note))
        one = cpus.allocate(list(range(15)), 2, "9,10", "11", "13,14")
        self.assertEqual((one.echo, one.echo_threads), ([11], 1))
        two = cpus.allocate(list(range(15)), 2, "9,10", "11,12,13", "14")
        self.assertEqual((two.iperf_server, two.echo, two.echo_threads), ([11], [12, 13], 2))


class OptionsTest(unittest.TestCase):
    def test_old_build_column(self):
        o = options.parse(["--relays", "direct tarnwick haproxy", "--tarnwick-old", "/x"])
        self.assertEqual(o.relays, ["direct", "tarnwick", "tarnwick-old", "haproxy"])
        o = options.parse(["--relays", "tarnwick-old tarnwick", "--tarnwick-old", "/x"])
        self.assertEqual(o.relays, ["tarnwick-old", "tarnwick"])
        with self.assertRaises(SystemExit):
            options.parse(["--relays", "tarnwick tarnwick-old"])

    def test_only(self):
        o = options.parse(["--only", "bulk8"])
        self.assertEqual(o.only_tests, {"bulk8"})
        o = options.parse(["--only", "bulk8,pp", "--only-rounds"])
        self.assertEqual(o.only_tests, {"pp"})
        with self.assertRaises(SystemExit):
            options.parse(["--only", "bulk9"])

    def test_quick_defaults(self):
        o = options.parse(["--quick"])
        self.assertEqual((o.dur, o.conns, o.round_secs, o.round_trips, o.pp_warm),
                         (1, 1000, "0.4", 3000, 200))
        o = options.parse(["--conns", "300", "--round-secs", "1"])
        self.assertEqual((o.dur, o.conns, o.round_secs, o.round_trips), (5, 300, "1", 20000))


class StatsTest(unittest.TestCase):
    def test_quantiles(self):
        self.assertEqual(metrics.stats([4, 1, 3, 2]), (2.5, 1, 4, 1.75, 3.25, 4))
        self.assertEqual(metrics.stats([7]), (7, 7, 7, 7, 7, 1))
        self.assertIsNone(metrics.stats([]))

    def test_cpu_book(self):
        r = metrics.Results(100)
        r.cpu_add("cpupp", "tarnwick", 5, 1000)
        r.cpu_add("cpupp", "tarnwick", 5, 1000)
        r.cpu_add("cpupp", "tarnwick", 9, 0)       # no operations: not counted
        r.cpu_add("cpupp", "direct", None, 1000)   # no relay: not counted
        r.cpu_add("cpubulk1", "tarnwick", 30, 1e9)
        r.cpu_fill()
        self.assertAlmostEqual(r.get("cpupp", "tarnwick"), 50.0)   # 0.1 s / 2000, in µs
        self.assertAlmostEqual(r.get("cpubulk1", "tarnwick"), 300)  # ms per GB
        self.assertIsNone(r.get("cpupp", "direct"))

    def test_best_of_repeats(self):
        r = metrics.Results(100)
        for v in (3, 5, 4):
            r.put_best("bulk1", "pen", v)
            r.put_best("pp50", "pen", v)
        self.assertEqual((r.get("bulk1", "pen"), r.get("pp50", "pen")), (5, 3))


class FakeBench:
    """Just what the report reads."""

    def __init__(self, relays, nrounds, extra=()):
        self.opts = options.parse(["--relays", " ".join(relays), "--rounds", str(nrounds), *extra]
                                  + (["--tarnwick-old", "/x"] if "tarnwick-old" in relays else []))
        self.results = metrics.Results(100)
        self.ratios = rounds.RoundRatios()
        self.cpus = cpus.allocate(list(range(15)), 2, "9,10", "11,12", "13,14")
        self.relay_cpus = "9,10"
        self.machine_cpus = [9, 10, 11, 12, 13, 14]
        self.rr_relays = list(self.opts.relays)
        self.round_steal = 0.5


INFO = {"machine": "m", "date": "d", "tarnwick": "t", "tarnwick_old": "o", "peers": "p",
        "load_start": "1", "load_end": "2", "steal": 1.0}


class ReportTest(unittest.TestCase):
    def make(self):
        b = FakeBench(["direct", "tarnwick", "tarnwick-old", "haproxy", "nginx"], 3)
        res = b.results
        pp = {"direct": [40, 41, 42], "tarnwick": [80, 82, 84], "tarnwick-old": [90, 91, 92],
              "haproxy": [70, 100, 85], "nginx": [79, 80, 88]}
        for r, vals in pp.items():
            for k, v in enumerate(vals, 1):
                res.rv[("pp50", r, k)] = v
        rr = {"tarnwick": [100, 120, 110], "tarnwick-old": [105, 100, 115], "nginx": [50, 60, 55]}
        for r, vals in rr.items():
            for k, v in enumerate(vals, 1):
                res.rv[("udprr", r, k)] = v
        for r, v in (("direct", 20), ("tarnwick", 30), ("tarnwick-old", 28), ("haproxy", 31)):
            res.put("bulk1", r, v)
        res.put("mcpubulk1", "direct", 500)
        res.put("mcpubulk1", "tarnwick", 700)
        res.note[("bulk1", "haproxy")] = "did not start"
        rounds.round_stats(b)
        return b

    def test_round_ratios(self):
        b = self.make()
        rt = b.ratios
        # pp50 tarnwick ÷ haproxy per round: 80/70, 82/100, 84/85.
        self.assertAlmostEqual(rt.med[("pp50", "haproxy")], 84 / 85)
        self.assertAlmostEqual(rt.lo[("pp50", "haproxy")], 0.82)
        self.assertAlmostEqual(rt.hi[("pp50", "haproxy")], 80 / 70)
        self.assertEqual(b.results.get("pp50", "nginx"), 80)   # the relay's median
        self.assertFalse(rt.has("pp50", "tarnwick"))

    def test_tables(self):
        b = self.make()
        text = report.Report(b, INFO).render()
        lines = text.splitlines()
        head = next(l for l in lines if l.startswith("| Metric | direct"))
        self.assertEqual(head, "| Metric | direct | tarnwick | tarnwick-old | haproxy | nginx | best peer"
                               " | tarnwick ÷ best peer | tarnwick ÷ direct | tarnwick ÷ tarnwick-old |")
        row = next(l for l in lines if l.startswith("| TCP bulk, 1 stream (Gbit/s)"))
        self.assertEqual(row, "| TCP bulk, 1 stream (Gbit/s) | 20.00 | 30.00 | 28.00 | 31.00 [1] | n/a"
                              " | haproxy | 0.97x | 1.50x | 1.07x |")
        self.assertIn("[1] haproxy, TCP bulk, 1 stream (Gbit/s): did not start", text)
        # The old build is no peer: the worst peer for pp50 is nginx (median
        # of 80/79, 82/80, 84/88), though the old build's ratio is lower.
        row = next(l for l in lines if l.startswith("| Ping-pong p50, 1 byte (µs) †"))
        self.assertIn("| nginx | 1.01x | 2.00x | 0.90x |", row)
        # The old build has the best UDP rate of all, still not the best peer.
        row = next(l for l in lines if l.startswith("| UDP req/resp, 16 sockets × 1 in flight, 64 B (resp/s) †"))
        self.assertIn("| nginx | 2.00x | n/a | 0.96x |", row)
        machine = next(l for l in lines if l.startswith("| TCP bulk, 1 stream: machine CPU"))
        self.assertIn("| 500 | 700 | n/a |", machine)
        self.assertIn("| 1.40x |", machine)   # against direct
        spread = next(l for l in lines if l.startswith("| Ping-pong p50") and "[" in l)
        self.assertIn("82.0 (80.0–84.0; [81.0–83.0])", spread)
        # Every round of pp50 is better than the old build's; udprr goes both ways.
        verdicts = {l.split(" | ")[0]: l.split(" | ")[-1] for l in lines
                    if l.startswith("| ") and l.endswith(("better |", "worse |", "spread |"))}
        self.assertEqual(verdicts["| Ping-pong p50, 1 byte (µs)"], "better |")
        self.assertEqual(verdicts["| UDP req/resp, 16 sockets × 1 in flight, 64 B (resp/s)"],
                         "within the rounds' spread |")

    def test_repeats(self):
        b = FakeBench(["tarnwick", "tarnwick-old"], 1, ["--repeat", "3"])
        res = b.results
        for r, bulk, short in (("tarnwick", [10, 12, 11], [5, 7, 6]),
                               ("tarnwick-old", [15, 13, 14], [6, 8, 7])):
            for v, w in zip(bulk, short):
                res.put_best("bulk8", r, v)
                res.put_best("short", r, w)
        lines = report.Report(b, INFO).render().splitlines()
        self.assertIn("| TCP bulk, 8 streams (Gbit/s) | 11.00 (10.00–12.00) | 14.00 (13.00–15.00) |", lines)
        # bulk8: every repeat of the new build below every one of the old.
        self.assertIn("| TCP bulk, 8 streams (Gbit/s) | 12.00 | 15.00 | 0.80x | worse |", lines)
        self.assertIn("| Short connections, 64 workers (conn/s) | 7 | 8 | 0.88x | within the repeats' spread |",
                      lines)

    def test_tsv(self):
        import os
        import tempfile
        b = self.make()
        b.results.cpu_fill()
        with tempfile.TemporaryDirectory() as d:
            report.write_tsv(f"{d}/r.tsv", b.results, b.opts.relays)
            report.write_rounds_tsv(f"{d}/rr.tsv", b.results)
            rows = [l.split("\t") for l in open(f"{d}/r.tsv").read().splitlines()]
            rr = open(f"{d}/rr.tsv").read().splitlines()
            self.assertTrue(os.path.exists(f"{d}/rr.tsv"))
        self.assertEqual(rows[0], ["metric", "direct", "tarnwick", "tarnwick-old", "haproxy", "nginx"])
        self.assertEqual(rows[1], ["bulk1", "20", "30", "28", "31", ""])
        self.assertEqual(rr[1], "pp50\tdirect\t1\t40")


if __name__ == "__main__":
    unittest.main()
