// The soak: the real binary under mixed traffic for a long while, its
// resident memory, descriptors and threads sampled at a fixed interval.
// Traffic, all on loopback and all checked: long TCP streams, churning short
// TCP connections, UDP clients that come and go (their mappings expire), the
// admin API polled as the UI does, and the UDP rule switched off and on now
// and then. Run by bench/soak.sh.
//   soak_driver SECONDS [INTERVAL_SECONDS]
// Prints one line per sample and a summary; ends non-zero when a byte or a
// datagram came back wrong.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "load_peers.h"
#include "relay_daemon.h"

using namespace tarnwick::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SECONDS [INTERVAL_SECONDS]\n", argv[0]);
    return 2;
  }
  const auto total = std::chrono::seconds(std::atol(argv[1]));
  const auto interval = std::chrono::seconds(argc > 2 ? std::atol(argv[2]) : 60);
  RaiseOwnFileLimit(8192);
  EchoTarget tcpTarget;
  UdpEchoTarget udpTarget;
  const int tcpListen = FreePort(), udpListen = FreePort(SOCK_DGRAM);
  const std::string tcpKey = "tcp4@127.0.0.1:" + std::to_string(tcpListen) + "to127.0.0.1:" +
                             std::to_string(tcpTarget.Port());
  const std::string udpKey = "udp4@127.0.0.1:" + std::to_string(udpListen) + "to127.0.0.1:" +
                             std::to_string(udpTarget.Port());
  // UDP mappings count towards the global connection limit too, for 30 s
  // after their client's last datagram: room for all of them.
  RelayDaemon d({tcpKey, udpKey}, 20000);
  if (!d.Started() || !CanConnect(tcpListen)) {
    std::cerr << "the daemon did not start:\n" << d.Process().Stdout();
    return 2;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> corrupted{0}, misdelivered{0}, streams{0}, shorts{0}, udpClients{0},
      adminRequests{0}, adminFailures{0}, switches{0};
  std::atomic<int64_t> tcpBytes{0};
  std::vector<std::thread> traffic;
  // 20 long streams of 16 MiB each way at a time.
  traffic.emplace_back([&] {
    while (!stop) {
      const auto r = RunTcpLoad(tcpListen, 20, 16u << 20, 60s, false, {}, &stop);
      corrupted += r.corrupted;
      streams += r.completed;
      tcpBytes += 2 * r.completed * (16 << 20);
      std::this_thread::sleep_for(500ms);
    }
  });
  // Short connections: 100 at a time, 4 KiB each way.
  traffic.emplace_back([&] {
    while (!stop) {
      const auto r = RunTcpLoad(tcpListen, 100, 4096, 30s, false, {}, &stop);
      corrupted += r.corrupted;
      shorts += r.completed;
      tcpBytes += 2 * r.completed * 4096;
      std::this_thread::sleep_for(200ms);
    }
  });
  // UDP clients with fresh ports each time: 200 clients, 50 echoes each.
  // A switch-off cuts some short; only wrong echoes count as failures.
  traffic.emplace_back([&] {
    while (!stop) {
      const auto r = RunUdpLoad(udpListen, 200, 50, 20s);
      misdelivered += r.misdelivered;
      udpClients += r.completed;
      std::this_thread::sleep_for(1s);
    }
  });
  // The admin UI's polling: the rule list and the log every second.
  traffic.emplace_back([&] {
    while (!stop) {
      ++adminRequests;
      if (ListedConnections(d.AdminPort(), d.Token()) < 0) ++adminFailures;
      ++adminRequests;
      if (Http(d.AdminPort(), "GET", "/api/logs?pre=0", "", d.Token()).empty()) ++adminFailures;
      std::this_thread::sleep_for(1s);
    }
  });
  // The daemon's log, read as it comes.
  traffic.emplace_back([&] {
    while (!stop) {
      d.Process().Drain();
      std::this_thread::sleep_for(100ms);
    }
  });
  // The UDP rule off and on again every 90 s.
  traffic.emplace_back([&] {
    auto next = Clock::now() + 90s;
    while (!stop) {
      std::this_thread::sleep_for(200ms);
      if (Clock::now() < next) continue;
      if (d.Switch(udpKey, false) != 0 || d.Switch(udpKey, true) != 0) ++adminFailures;
      ++switches;
      next = Clock::now() + 90s;
    }
  });

  std::printf("%8s %9s %6s %8s %6s %8s %8s %10s %8s %8s\n", "minute", "rss_kib", "fds", "sockets",
              "pipes", "threads", "cpu_s", "tcp_mib", "streams", "udp_cli");
  std::vector<ProcStats> samples;
  const auto start = Clock::now();
  auto sample = [&] {
    const ProcStats s = d.Stats();
    samples.push_back(s);
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
    std::printf("%8.1f %9ld %6ld %8ld %6ld %8ld %8.1f %10lld %8ld %8ld\n", minutes, s.rssKiB, s.fds,
                s.sockets, s.pipes, s.threads, s.cpuSeconds,
                static_cast<long long>(tcpBytes.load() >> 20), streams.load() + shorts.load(),
                udpClients.load());
    std::fflush(stdout);
  };
  sample();
  for (auto at = start + interval; at <= start + total; at += interval) {
    std::this_thread::sleep_until(at);
    sample();
  }
  stop = true;
  for (auto& t : traffic) t.join();

  // Growth is taken from the first full minute on: the first samples include
  // the relay's buffers and pipes being set up.
  const ProcStats& first = samples.size() > 1 ? samples[1] : samples[0];
  const ProcStats& last = samples.back();
  std::printf(
      "\nsummary: %.0f s; RSS %ld -> %ld KiB (%+ld KiB from the first minute on), fds %ld -> %ld, "
      "threads %ld -> %ld; TCP %lld MiB in %ld long streams and %ld short connections, %ld UDP "
      "clients, %ld admin requests (%ld failed), %ld rule switches; %ld corrupted TCP "
      "connections, %ld misdelivered datagrams\n",
      std::chrono::duration<double>(Clock::now() - start).count(), samples[0].rssKiB, last.rssKiB,
      last.rssKiB - first.rssKiB, samples[0].fds, last.fds, samples[0].threads, last.threads,
      static_cast<long long>(tcpBytes.load() >> 20), streams.load(), shorts.load(), udpClients.load(),
      adminRequests.load(), adminFailures.load(), switches.load(), corrupted.load(),
      misdelivered.load());
  // The daemon's last log lines, for a look at what it said at the end.
  const std::string& log = d.Process().Stdout();
  size_t from = log.size() > 0 ? log.size() - 1 : 0;  // the final newline
  for (int lines = 0; lines < 10 && from > 0; ++lines) {
    const size_t nl = log.rfind('\n', from - 1);
    from = nl == std::string::npos ? 0 : nl;
  }
  std::printf("daemon's last log lines:\n%s", log.substr(from == 0 ? 0 : from + 1).c_str());
  return corrupted == 0 && misdelivered == 0 && adminFailures == 0 ? 0 : 1;
}
