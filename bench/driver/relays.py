"""The relays under test: each one's configuration, start and stop. A relay
listens on four ports (TCP bulk, TCP echo, UDP echo, UDP sink) that forward
to the target servers; "direct" is no relay at all."""
import os
from dataclasses import dataclass, field

from . import procs

KNOWN = ["direct", "tarnwick", "tarnwick-old", "socat", "haproxy", "nginx", "rinetd", "pen"]


@dataclass
class Ports:
    base: int

    # Target servers.
    @property
    def t_bulk(self): return self.base + 1     # iperf3 server
    @property
    def t_echo(self): return self.base + 2     # TCP echo
    @property
    def t_uecho(self): return self.base + 3    # UDP echo
    @property
    def t_sink(self): return self.base + 4     # UDP sink
    # A relay's listen ports, 10 apart for each relay of the rounds, where all
    # of them run at once.
    def relay(self, off):
        return {"bulk": self.base + 101 + off, "echo": self.base + 102 + off,
                "uecho": self.base + 103 + off, "sink": self.base + 104 + off}

    def admin(self, name):
        # Both tarnwick builds run at once in the rounds: an admin port each.
        return self.base + (198 if name == "tarnwick-old" else 199)


@dataclass
class Relay:
    name: str
    procs: list = field(default_factory=list)   # process-group leaders
    has_udp: bool = True
    listen: dict = field(default_factory=dict)  # bulk, echo, uecho, sink

    @property
    def roots(self):
        """Pids whose process trees make up the relay."""
        return [p.pid for p in self.procs]

    def alive(self):
        return all(p.poll() is None for p in self.procs)

    def ready_ports(self, rounds_only=False):
        endpoints = [] if rounds_only else [f"tcp:{self.listen['bulk']}"]
        endpoints.append(f"tcp:{self.listen['echo']}")
        if self.has_udp:
            endpoints.append(f"udp:{self.listen['uecho']}")
            if not rounds_only:
                endpoints.append(f"udp:{self.listen['sink']}")
        return endpoints


def start(bench, name, off=0, logp=""):
    """Starts relay `name` with its listen ports `off` above the first
    relay's; log and configuration files get the prefix `logp`."""
    ports = bench.ports
    if name == "direct":
        return Relay(name, [], True, {"bulk": ports.t_bulk, "echo": ports.t_echo,
                                      "uecho": ports.t_uecho, "sink": ports.t_sink})
    L = ports.relay(off)
    T = {"bulk": ports.t_bulk, "echo": ports.t_echo, "uecho": ports.t_uecho,
         "sink": ports.t_sink}
    work = bench.work
    cpus = bench.relay_cpus
    spawn = bench.spawner.spawn
    relay = Relay(name, [], True, L)

    if name in ("tarnwick", "tarnwick-old"):
        binary = bench.tarnwick_old if name == "tarnwick-old" else bench.tarnwick
        # No -c: the daemon runs on defaults from the command line and writes
        # no configuration file. Limits raised so 5,000 idle connections fit.
        relay.procs.append(spawn(cpus, f"{work}/{logp}{name}.log", [
            binary, "-p", str(ports.admin(name)), "-smc", "20000", "-gpmc", "20000",
            f"tcp@127.0.0.1:{L['bulk']}to127.0.0.1:{T['bulk']}",
            f"tcp@127.0.0.1:{L['echo']}to127.0.0.1:{T['echo']}",
            f"udp@127.0.0.1:{L['uecho']}to127.0.0.1:{T['uecho']}",
            f"udp@127.0.0.1:{L['sink']}to127.0.0.1:{T['sink']}"]))
    elif name == "socat":
        # One socat per forward; TCP forks a child per connection, UDP a child
        # per client address (idle children leave after 20 s).
        for k in ("bulk", "echo"):
            relay.procs.append(spawn(cpus, f"{work}/{logp}socat-{k}.log", [
                "socat", "-b", "65536",
                f"TCP4-LISTEN:{L[k]},bind=127.0.0.1,fork,reuseaddr,backlog=4096,nodelay",
                f"TCP4:127.0.0.1:{T[k]},nodelay"]))
        for k in ("uecho", "sink"):
            relay.procs.append(spawn(cpus, f"{work}/{logp}socat-{k}.log", [
                "socat", "-T", "20", "-b", "65536",
                f"UDP4-LISTEN:{L[k]},bind=127.0.0.1,fork,reuseaddr", f"UDP4:127.0.0.1:{T[k]}"]))
    elif name == "haproxy":
        relay.has_udp = False  # haproxy does not relay UDP
        cfg = f"{work}/{logp}haproxy.cfg"
        with open(cfg, "w") as f:
            f.write(f"""global
    nbthread {len(bench.cpus.relay)}
    maxconn 6000
defaults
    mode tcp
    timeout connect 5s
    timeout client 120s
    timeout server 120s
    option splice-request
    option splice-response
    maxconn 6000
listen bulk
    bind 127.0.0.1:{L['bulk']}
    server s1 127.0.0.1:{T['bulk']}
listen echo
    bind 127.0.0.1:{L['echo']}
    server s1 127.0.0.1:{T['echo']}
""")
        relay.procs.append(spawn(cpus, f"{work}/{logp}haproxy.log", ["haproxy", "-db", "-f", cfg]))
    elif name == "nginx":
        d = f"{work}/{logp}nginx"
        os.makedirs(d, exist_ok=True)
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(f"""load_module /usr/lib/nginx/modules/ngx_stream_module.so;
daemon off;
master_process on;
worker_processes {len(bench.cpus.relay)};
worker_rlimit_nofile 20000;
pid {d}/nginx.pid;
error_log {d}/error.log error;
events {{ worker_connections 8000; use epoll; }}
stream {{
    proxy_timeout 120s;
    server {{ listen 127.0.0.1:{L['bulk']} reuseport; proxy_pass 127.0.0.1:{T['bulk']}; }}
    server {{ listen 127.0.0.1:{L['echo']} reuseport; proxy_pass 127.0.0.1:{T['echo']}; }}
    server {{ listen 127.0.0.1:{L['uecho']} udp reuseport; proxy_pass 127.0.0.1:{T['uecho']}; proxy_timeout 20s; }}
    server {{ listen 127.0.0.1:{L['sink']} udp reuseport; proxy_pass 127.0.0.1:{T['sink']}; proxy_timeout 20s; }}
}}
""")
        relay.procs.append(spawn(cpus, f"{work}/{logp}nginx.log", [
            "nginx", "-e", f"{d}/error.log", "-p", d, "-c", f"{d}/nginx.conf"]))
    elif name == "rinetd":
        cfg = f"{work}/{logp}rinetd.conf"
        with open(cfg, "w") as f:
            f.write(f"""pidlogfile {work}/{logp}rinetd.pid
127.0.0.1 {L['bulk']} 127.0.0.1 {T['bulk']}
127.0.0.1 {L['echo']} 127.0.0.1 {T['echo']}
127.0.0.1 {L['uecho']}/udp 127.0.0.1 {T['uecho']}/udp [timeout=20]
127.0.0.1 {L['sink']}/udp 127.0.0.1 {T['sink']}/udp [timeout=20]
""")
        relay.procs.append(spawn(cpus, f"{work}/{logp}rinetd.log", ["rinetd", "-f", "-c", cfg]))
    elif name == "pen":
        # One pen per forward; -r: no client tracking, -x: connection table size.
        for k in ("bulk", "echo"):
            relay.procs.append(spawn(cpus, f"{work}/{logp}pen-{k}.log", [
                "pen", "-f", "-r", "-x", "6000", f"127.0.0.1:{L[k]}", f"127.0.0.1:{T[k]}"]))
        for k in ("uecho", "sink"):
            relay.procs.append(spawn(cpus, f"{work}/{logp}pen-{k}.log", [
                "pen", "-U", "-f", "-r", f"127.0.0.1:{L[k]}", f"127.0.0.1:{T[k]}"]))
    else:
        raise ValueError(f"unknown relay {name}")
    return relay


def stop(bench, relay):
    for p in relay.procs:
        bench.spawner.stop(p)
    relay.procs = []


def mem_kib(relay):
    return procs.relay_mem_kib(relay.roots)
