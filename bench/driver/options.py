"""Command-line options of bench/run.py and the defaults they imply."""
import argparse
import os

from . import phase_one, relays, rounds

DEFAULT_RELAYS = "direct tarnwick socat haproxy nginx rinetd pen"
TESTS = phase_one.TESTS + rounds.TESTS

HELP = """\
Relay benchmark: loopback traffic through tarnwick and through its peers
(socat, haproxy, nginx stream, rinetd, pen), with "direct" (no relay) as the
reference. Every relay runs pinned to the same CPU set; the load tools and
the target servers run on other CPUs. Prints a markdown table and writes it
(and the raw figures) to a results file.

Two phases. First each relay alone, one after the other: TCP bulk (1 and 8
streams), short connections, UDP flood and memory. Then the latency tests
(ping-pong, UDP request/response with 1 and 4 in flight) in alternating
rounds: all relays run at once on the relay CPUs, one carries load at a
time, in an order shuffled per test and round, so that a noisy stretch of
the shared machine hits every relay alike; the report gives, per peer, the
median of the per-round ratios tarnwick / peer and their spread, and every
relay's median and spread of every round figure. Every test also gives the
relay's CPU time (user+system of its processes) per operation and the whole
machine's (busy time of the benchmark's CPUs from /proc/stat) per operation.

--quick: 1 s per phase-one test, 1,000 idle connections, rounds of 0.4 s
tests and 3,000 ping-pong round trips (about 3 minutes, 5 on a busy
machine); the full run takes about 18 minutes.

Needs the peers installed (bench/setup.sh) and a built tarnwick. Everything
it starts runs on 127.0.0.1 and is stopped when the program ends."""


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/run.sh", description=HELP,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    a = p.add_argument
    a("--quick", action="store_true", help="short tests (see above)")
    a("--ncpus", type=int, default=2, help="relay CPUs (default 2), taken after the first CPU")
    a("--relay-cpus", default="", metavar="LIST", help="relay CPUs, e.g. 9,10")
    a("--server-cpus", default="", metavar="LIST", help="target servers' CPUs")
    a("--client-cpus", default="", metavar="LIST", help="load tools' CPUs")
    a("--relays", default=DEFAULT_RELAYS, metavar='"R ..."',
      help=f"relays and column order (default \"{DEFAULT_RELAYS}\"; also tarnwick-old)")
    a("--tarnwick", default="", metavar="PATH",
      help="tarnwick binary (default build-bench/tarnwick, else build/tarnwick)")
    a("--tarnwick-old", default="", metavar="PATH",
      help="a second tarnwick build, run as the relay tarnwick-old beside tarnwick in every "
           "test and round (added after tarnwick unless --relays names it)")
    a("--conns", type=int, default=5000, help="idle connections (default 5000, quick 1000)")
    a("--duration", type=int, default=None, metavar="SECS",
      help="seconds per phase-one test (default 5, quick 1)")
    a("--out", default="", metavar="FILE", help="results file (default bench/results/<date>.md)")
    a("--base-port", type=int, default=24100, metavar="N",
      help="ports N+1..N+199 are used (default 24100)")
    a("--keep", action="store_true", help="keep the work directory (logs, configurations)")
    a("--profile", action="store_true",
      help="perf profile of every phase-one test and, after the rounds, of each round test")
    a("--nice", type=int, default=-19 if os.getuid() == 0 else 0,
      help="nice level of relays, servers and load tools (default -19 as root, else 0)")
    a("--repeat", type=int, default=1, metavar="N",
      help="every phase-one test N times, the best figure kept")
    a("--rounds", type=int, default=10, metavar="N", help="alternating rounds (default 10)")
    a("--round-secs", default=None, metavar="SECS",
      help="seconds per UDP request/response test in a round (default 2, quick 0.4)")
    a("--round-trips", type=int, default=None, metavar="N",
      help="ping-pong round trips per round (default 20000, quick 3000)")
    a("--only-rounds", action="store_true", help="skip phase one")
    a("--only", default="", metavar="TESTS",
      help="run only these tests (comma-separated): " + ", ".join(TESTS))
    a("--machine-cpus", default="", metavar="LIST",
      help="CPUs whose busy time makes the whole-machine CPU figures "
           "(default: relay, server and client CPUs; 'all' for every CPU)")
    o = p.parse_args(argv)

    if o.rounds < 1:
        p.exit(2, "--rounds must be at least 1\n")
    if o.quick:
        o.dur = o.duration if o.duration is not None else 1
        o.round_secs = o.round_secs or "0.4"
        o.round_trips = o.round_trips or 3000
        o.pp_warm = 200
        if o.conns == 5000:
            o.conns = 1000
    else:
        o.dur = o.duration if o.duration is not None else 5
        o.round_secs = o.round_secs or "2"
        o.round_trips = o.round_trips or 20000
        o.pp_warm = 1000

    o.relays = o.relays.split()
    for r in o.relays:
        if r not in relays.KNOWN:
            p.exit(2, f"unknown relay {r}\n")
    if o.tarnwick_old and relays.KNOWN[2] not in o.relays:
        i = o.relays.index("tarnwick") + 1 if "tarnwick" in o.relays else len(o.relays)
        o.relays.insert(i, "tarnwick-old")
    if "tarnwick-old" in o.relays and not o.tarnwick_old:
        p.exit(2, "relay tarnwick-old needs --tarnwick-old PATH\n")

    o.only = [t for t in o.only.replace(",", " ").split()]
    for t in o.only:
        if t not in TESTS:
            p.exit(2, f"unknown test {t} (tests: {', '.join(TESTS)})\n")
    o.only_tests = set(o.only or TESTS)
    if o.only_rounds:
        o.only_tests -= set(phase_one.TESTS)
    return o
