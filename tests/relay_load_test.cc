// Load with integrity through the real binary: many concurrent TCP
// connections through one rule, every byte checked both ways; many UDP
// clients with sequence-checked echoes; and the rules switched off and on
// through the admin API under load, with the daemon's descriptors, threads
// and memory back where they were after each round.
//
// The counts are modest here so the suite stays quick; bench/relay_load.sh
// runs the same tests with the full counts (TARNWICK_LOAD_CONNECTIONS=9000).
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "load_peers.h"
#include "relay_daemon.h"

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

std::string TcpRule(int listen, int target) {
  return "tcp4@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:" + std::to_string(target);
}
std::string UdpRule(int listen, int target) {
  return "udp4@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:" + std::to_string(target);
}

TEST(RelayLoad, ConcurrentConnectionsCarryEveryByteIntact) {
  const long n = EnvCount("TARNWICK_LOAD_CONNECTIONS", 1000);
  const size_t bytes = static_cast<size_t>(EnvCount("TARNWICK_LOAD_BYTES", 32 * 1024));
  // Ours: a client and a target side per connection.
  if (!RaiseOwnFileLimit(static_cast<rlim_t>(2 * n + 256))) {
    GTEST_SKIP() << "the descriptor limit does not allow " << n << " connections";
  }
  EchoTarget target;
  const int listen = FreePort();
  RelayDaemon d({TcpRule(listen, target.Port())}, n + 100);
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(listen));
  const ProcStats base = d.Stats();
  ProcStats peak;
  int64_t listed = -1;
  const auto start = std::chrono::steady_clock::now();
  const TcpLoadResult r = RunTcpLoad(listen, n, bytes, 120s, true, [&] {
    peak = d.Stats();
    listed = d.Connections();
  });
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(n, r.completed) << r.corrupted << " corrupted, " << r.cut << " cut";
  EXPECT_EQ(0, r.corrupted);
  EXPECT_EQ(n, r.heldAtOnce);
  EXPECT_EQ(n, listed) << "the rule listing's count while every connection is held";
  EXPECT_GE(peak.sockets, 2 * n) << peak;  // both sides of every connection
  std::cout << "TCP load: " << n << " connections x " << bytes << " bytes each way in " << took
            << " s, " << r.completed << " intact, " << r.corrupted << " corrupted, " << r.cut
            << " cut; daemon " << base << " -> " << peak << "\n";
}

TEST(RelayLoad, UdpClientsGetTheirOwnEchoesInSequence) {
  const long n = EnvCount("TARNWICK_LOAD_UDP_CLIENTS", 1000);
  const int rounds = static_cast<int>(EnvCount("TARNWICK_LOAD_UDP_ROUNDS", 20));
  if (!RaiseOwnFileLimit(static_cast<rlim_t>(n + 256))) GTEST_SKIP() << "descriptor limit";
  UdpEchoTarget target;
  const int listen = FreePort(SOCK_DGRAM);
  RelayDaemon d({UdpRule(listen, target.Port())});
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  const ProcStats base = d.Stats();
  const UdpLoadResult r = RunUdpLoad(listen, n, rounds, 60s);
  EXPECT_EQ(n, r.completed);
  EXPECT_EQ(0, r.misdelivered);
  EXPECT_EQ(2 * n, d.Connections()) << "one mapping (counted with its reply reader) per client";
  std::cout << "UDP load: " << n << " clients x " << rounds << " sequenced echoes, "
            << r.completed << " complete, " << r.misdelivered << " misdelivered, " << r.resent
            << " resent; daemon " << base << " -> " << d.Stats() << "\n";
}

// Each round: TCP connections streaming and UDP clients echoing, then both
// rules switched off (their connections and mappings end), then on again;
// once the traffic has stopped the daemon holds what it held before the
// first round.
TEST(RelayLoad, SwitchingRulesUnderLoadLeaksNothing) {
  const long n = EnvCount("TARNWICK_LOAD_SWITCH_CONNECTIONS", 200);
  const int rounds = static_cast<int>(EnvCount("TARNWICK_LOAD_SWITCH_ROUNDS", 3));
  if (!RaiseOwnFileLimit(static_cast<rlim_t>(3 * n + 256))) GTEST_SKIP() << "descriptor limit";
  EchoTarget tcpTarget;
  UdpEchoTarget udpTarget;
  const int tcpListen = FreePort(), udpListen = FreePort(SOCK_DGRAM);
  const std::string tcpKey = TcpRule(tcpListen, tcpTarget.Port());
  const std::string udpKey = UdpRule(udpListen, udpTarget.Port());
  RelayDaemon d({tcpKey, udpKey}, n + 100);
  ASSERT_TRUE(d.Started()) << d.Process().Stdout();
  ASSERT_TRUE(CanConnect(tcpListen));

  auto settle = [&](const ProcStats& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    ProcStats now = d.Stats();
    while ((now.sockets > want.sockets || now.threads > want.threads + 3) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      now = d.Stats();
    }
    return now;
  };
  auto round = [&](int i) {
    std::atomic<bool> stop{false};
    TcpLoadResult tcp;
    std::thread streams([&] { tcp = RunTcpLoad(tcpListen, n, 64u << 20, 30s, false, {}, &stop); });
    std::thread udp([&] { RunUdpLoad(udpListen, n / 2, 1000000, 2s); });
    std::this_thread::sleep_for(1s);
    const int64_t during = d.Connections();
    EXPECT_EQ(0, d.Switch(tcpKey, false)) << "round " << i;
    EXPECT_EQ(0, d.Switch(udpKey, false)) << "round " << i;
    udp.join();
    const auto cutDeadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < cutDeadline && d.Connections() > 0) {
      std::this_thread::sleep_for(20ms);
    }
    stop = true;
    streams.join();
    EXPECT_EQ(0, tcp.corrupted) << "round " << i;
    EXPECT_EQ(0, d.Connections()) << "round " << i << ": counts left after the switch-off";
    EXPECT_EQ(0, d.Switch(tcpKey, true)) << "round " << i;
    EXPECT_EQ(0, d.Switch(udpKey, true)) << "round " << i;
    EXPECT_TRUE(CanConnect(tcpListen)) << "round " << i;
    return during;
  };

  round(0);  // warms the relay's buffers and pipes: the baseline comes after it
  // The baseline once it holds still: a listener's group opens its other
  // sockets on the loop after the first accept, which a slow (emulated)
  // machine may not have reached yet.
  ProcStats base = d.Stats();
  for (int steady = 0, tries = 0; steady < 3 && tries < 100; ++tries) {
    std::this_thread::sleep_for(100ms);
    const ProcStats now = d.Stats();
    steady = now.sockets == base.sockets ? steady + 1 : 0;
    base = now;
  }
  for (int i = 1; i <= rounds; ++i) {
    const int64_t during = round(i);
    const ProcStats after = settle(base);
    EXPECT_LE(after.sockets, base.sockets) << "round " << i << ": " << base << " -> " << after;
    // The admin server's handler pool grows to four threads under requests
    // and shrinks after 30 s idle; the relay starts no threads of its own.
    EXPECT_LE(after.threads, base.threads + 3) << "round " << i;
    EXPECT_LE(after.pipes, base.pipes + 16) << "round " << i;  // four idle pairs per loop
    if (kResidentSizeMeaningful) {
      EXPECT_LT(after.rssKiB - base.rssKiB, 8 * 1024) << "round " << i << ": " << base << " -> " << after;
    }
    std::cout << "switch round " << i << ": " << during << " counted during the load; daemon "
              << base << " -> " << after << "\n";
  }
}

}  // namespace
}  // namespace tarnwick::testing
