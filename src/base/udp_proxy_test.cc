#include "base/udp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptors.h"
#include "base/engine.h"
#include "base/globals.h"
#include "base/listen_group.h"
#include "base/target_lookup.h"
#include "base/testing/seams.h"
#include "base/testing/udp_relay.h"
#include "base/udp_factory.h"
#include "base/udp_worker.h"
#include "core/format.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::BindLoopback;
using tarnwick::testing::FreePort;
using tarnwick::testing::LocalPort;
using tarnwick::testing::Loopback;
using tarnwick::testing::WaitUntil;

using namespace udp_testing;

// --- Relaying and counting ------------------------------------------------

class UDPRelayModes : public UDPRelay, public ::testing::WithParamInterface<bool> {};

TEST_P(UDPRelayModes, SixteenClientsGetTheirOwnEchoesIntact) {
  const bool performance = GetParam();
  Server echo;
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = performance;
  auto p = start(makeProxy(echo.Port(), o));
  EXPECT_EQ(performance ? ListenGroupSize(std::min(ProcessorCount(), Engine::ThreadCount())) : 1,
            p->ListenSocketCount());

  constexpr int kClients = 16;
  constexpr int kRounds = 100;
  std::atomic<int64_t> sent{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      std::mt19937 rng(c);
      Client client(p->ListeningPort());
      for (int i = 0; i < kRounds; ++i) {
        const std::string payload = randomPayload(rng, 1400);
        client.Send(payload);
        sent += static_cast<int64_t>(payload.size());
        if (client.Recv() != payload) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());

  // One mapping per client: the target saw 16 source ports. Each client
  // counts once for its mapping and once for its reply reader.
  EXPECT_EQ(static_cast<size_t>(kClients), echo.SourcePorts().size());
  EXPECT_EQ(2 * kClients, p->GetCurrentConnections());
  EXPECT_EQ(globalBefore_ + 2 * kClients, globalCurrentConnections.load());
  EXPECT_EQ(sent.load(), p->GetTrafficIn());
  EXPECT_TRUE(WaitUntil([&] { return p->GetTrafficOut() == sent.load(); }));
}

// Back-to-back datagrams travel in batches (and as GSO groups where their
// lengths allow); each must still arrive whole, separate and in order, both
// ways.
TEST_P(UDPRelayModes, BurstsArriveWholeAndInOrder) {
  Server echo;
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = GetParam();
  auto p = start(makeProxy(echo.Port(), o));
  Client c(p->ListeningPort());
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    // Runs of one length, broken by a shorter datagram now and then.
    const size_t len = i % 97 == 96 ? 300 : i < 150 ? 700 : 64;
    std::string d(len, static_cast<char>('a' + i % 26));
    d.replace(0, std::min<size_t>(len, 4), std::to_string(1000 + i), 0, 4);
    sent.push_back(d);
    c.Send(d);
  }
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    auto d = c.Recv();
    if (!d) break;
    got.push_back(*d);
  }
  EXPECT_EQ(sent, got);
  std::vector<std::string> atTarget;
  for (const auto& d : echo.Received()) atTarget.push_back(d.data);
  EXPECT_EQ(sent, atTarget);
  int64_t bytes = 0;
  for (const auto& d : sent) bytes += static_cast<int64_t>(d.size());
  EXPECT_EQ(bytes, p->GetTrafficIn());
  EXPECT_TRUE(WaitUntil([&] { return p->GetTrafficOut() == bytes; }));
}

// Holds every relay loop still (each blocked in a posted handler), so that
// what arrives meanwhile waits in the sockets behind one readiness edge.
class PausedLoops {
 public:
  PausedLoops() {
    const int n = Engine::ThreadCount();
    for (int i = 0; i < n; ++i) {
      Engine::Loop(i).Post([st = st_] {
        std::unique_lock lock(st->mu);
        ++st->held;
        st->cv.notify_all();
        st->cv.wait(lock, [&] { return st->released; });
      });
    }
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->held == n; });
  }
  ~PausedLoops() {
    std::lock_guard lock(st_->mu);
    st_->released = true;
    st_->cv.notify_all();
  }
  PausedLoops(const PausedLoops&) = delete;
  PausedLoops& operator=(const PausedLoops&) = delete;

 private:
  // Shared: a loop may look at it after this object has gone.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// A backlog far larger than one event's reads, behind a single edge, both
// from the client and from the target: what one event leaves in a socket is
// picked up without a new edge, and nothing is lost or reordered.
TEST_P(UDPRelayModes, ABacklogBehindOneEdgeIsServedWhole) {
  constexpr int kBacklog = 1000;
  auto numbered = [](int i) { return core::Sprintf("%05d", static_cast<int64_t>(i)); };
  // "many" is answered by a backlog of replies, sent while the loops are held.
  Server server([&](Server& s, const sockaddr_in& from, const std::string& d) {
    if (d != "many") return Server::Echo(s, from, d);
    PausedLoops paused;
    for (int i = 0; i < kBacklog; ++i) s.Reply(from, numbered(i));
  });
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = GetParam();
  auto p = start(makeProxy(server.Port(), o));
  Client c(p->ListeningPort());
  auto receiveAll = [&](const char* what) {
    for (int i = 0; i < kBacklog; ++i) {
      const auto d = c.Recv();
      ASSERT_EQ(numbered(i), d.value_or("(nothing)")) << what;
    }
  };

  {
    PausedLoops paused;
    for (int i = 0; i < kBacklog; ++i) c.Send(numbered(i));
  }
  receiveAll("echoes of the client's backlog");
  ASSERT_TRUE(WaitUntil([&] { return server.Count() == kBacklog; }));

  c.Send("many");
  receiveAll("the target's backlog");
  EXPECT_EQ(0, p->DroppedDatagrams());
  EXPECT_EQ(2, p->GetCurrentConnections()) << "one mapping all along";
}

TEST_P(UDPRelayModes, StopClosesMappingsAndFreesThePort) {
  Server echo;
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = GetParam();
  auto p = makeProxy(echo.Port(), o);
  const int64_t tasksBefore = liveRelayTasks.load();
  p->StartProxy();
  const int port = p->ListeningPort();
  ASSERT_NE(0, port);
  p->StartProxy();  // started already: nothing changes, nothing logged
  EXPECT_EQ(port, p->ListeningPort());
  EXPECT_EQ(1, countLogs("[proxy][start][" + p->String() + "]"));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->Send("hello");
    ASSERT_EQ("hello", clients.back()->Recv());
  }
  EXPECT_EQ(10, p->GetCurrentConnections());
  EXPECT_FALSE(portIsFree(port));

  p->StopProxy();
  EXPECT_TRUE(portIsFree(port));  // free as soon as StopProxy returns
  EXPECT_EQ(0, p->ListeningPort());
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return liveRelayTasks.load() == tasksBefore; })) << liveRelayTasks.load() << " vs " << tasksBefore;
  p->StopProxy();  // stopped already: only the line again
  EXPECT_EQ(2, countLogs("[proxy][stop][" + p->String() + "]"));

  // It starts again and relays; counters go on from where they were.
  const int64_t in = p->GetTrafficIn();
  start(p);
  Client again(p->ListeningPort());
  again.Send("again");
  EXPECT_EQ("again", again.Recv());
  EXPECT_EQ(in + 5, p->GetTrafficIn());
}

TEST_P(UDPRelayModes, PortHeldElsewhereLeavesTheProxyStopped) {
  const int held = openUDP();
  ASSERT_GE(held, 0);
  const int port = LocalPort(held);
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = GetParam();
  auto made = CreateUDPProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, port, 9, o);
  ASSERT_OK(made);
  auto p = std::dynamic_pointer_cast<UDPProxy>(*made);
  p->StartProxy();
  EXPECT_EQ(0, p->ListeningPort());
  EXPECT_EQ("stopped", p->GetStatus());
  EXPECT_EQ(1, countLogs(core::Sprintf(
                   "Cannot start proxy[%s]:listen udp4 127.0.0.1:%d: bind: address already in use",
                   p->String(), port)));
  // The admin listing keeps the failure's own text.
  EXPECT_EQ(core::Sprintf("listen udp4 127.0.0.1:%d: bind: address already in use", port),
            p->GetLastStartError());
  ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Modes, UDPRelayModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Performance" : "Normal"; });

TEST_F(UDPRelay, BalanceGivesEachNewClientTheNextTarget) {
  Server a, b;
  auto p = start(makeProxy(0, {}, {core::Sprintf("127.0.0.1:%d", a.Port()),
                                   core::Sprintf("127.0.0.1:%d", b.Port())}));
  Client c1(p->ListeningPort()), c2(p->ListeningPort()), c3(p->ListeningPort());
  for (int round = 0; round < 2; ++round) {  // a mapping keeps its target
    for (Client* c : {&c1, &c2, &c3}) {
      c->Send("x");
      ASSERT_EQ("x", c->Recv());
    }
  }
  EXPECT_EQ(4u, a.Count());  // clients 1 and 3
  EXPECT_EQ(2u, b.Count());  // client 2
  EXPECT_EQ(2u, a.SourcePorts().size());
}

// With a probe payload each target is asked every interval; a target that
// does not answer, or answers wrongly, is left out for new clients.
TEST_F(UDPRelay, ProbesKeepNewClientsOffTargetsThatDoNotAnswerRight) {
  auto pong = [](Server& s, const sockaddr_in& from, const std::string& data) {
    s.Reply(from, data == "ping" ? "pong" : data);
  };
  Server wrong, right(pong);  // `wrong` echoes the probe back
  const int deadPort = FreePort(SOCK_DGRAM);
  RelayRuleOptions o;
  o.HealthCheckInterval = 1;
  o.HealthCheckTimeout = 300;
  o.HealthCheckRise = 1;
  o.HealthCheckFall = 1;
  o.UDPProbePayload = "ping";
  o.UDPProbeReply = "pong";
  auto p = start(makeProxy(0, o, {core::Sprintf("127.0.0.1:%d", wrong.Port()),
                                  core::Sprintf("127.0.0.1:%d", deadPort),
                                  core::Sprintf("127.0.0.1:%d", right.Port())}));
  ASSERT_TRUE(WaitUntil([&] {
    const auto s = p->GetTargetStates();
    return !s[0].Up && !s[1].Up && s[2].Up;
  }));
  EXPECT_EQ(core::Sprintf("read udp 127.0.0.1:%d: unexpected reply", wrong.Port()),
            p->GetTargetStates()[0].LastError);
  for (int i = 0; i < 3; ++i) {
    Client c(p->ListeningPort());
    c.Send("x");
    EXPECT_EQ("x", c.Recv());
  }
  int relayed = 0;
  for (const auto& d : right.Received()) relayed += d.data == "x";
  EXPECT_EQ(3, relayed);
  for (const auto& d : wrong.Received()) EXPECT_EQ("ping", d.data);
}

TEST_F(UDPRelay, PackageSizeClampsAndLongerDatagramsAreDroppedNotCut) {
  const std::pair<int, int> clamp[] = {{0, 1500}, {-3, 1500}, {1, 1}, {800, 800},
                                       {65507, 65507}, {70000, 65507}};
  for (const auto& [option, size] : clamp) {
    RelayRuleOptions o;
    o.UDPPackageSize = option;
    EXPECT_EQ(size, makeProxy(9, o)->GetUDPPacketSize()) << option;
  }

  // A datagram longer than the package size never reaches the target cut
  // short: it is dropped, counted, and logged once per client mapping.
  Server echo;
  auto p = start(makeProxy(echo.Port()));  // 1500 bytes
  std::mt19937 rng(7);
  std::string big(2000, '\0');
  for (char& ch : big) ch = static_cast<char>(rng());
  Client c(p->ListeningPort());
  c.Send(big);
  EXPECT_FALSE(c.Recv(200ms));
  EXPECT_EQ(0u, echo.Count());
  c.Send(big.substr(0, 1500));  // exactly the package size: relayed whole
  EXPECT_EQ(big.substr(0, 1500), c.Recv());
  c.Send(big);
  c.Send(big);
  c.Send("after");
  EXPECT_EQ("after", c.Recv());
  EXPECT_EQ(2u, echo.Count());
  EXPECT_EQ(3, p->CutDatagrams());
  EXPECT_EQ(3, p->Figures().UDPDropped(UDPDrop::kOversize));
  EXPECT_EQ(1505, p->GetTrafficIn());
  const std::string line = core::Sprintf(
      "proxy[%s]收到[127.0.0.1:%d]长2000字节的UDP数据报,超过UDP包大小1500字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
      p->String(), c.Port());
  EXPECT_EQ(2, countLogs(line));  // once before the mapping, once for it

  // Replies are checked alike.
  RelayRuleOptions small;
  small.UDPPackageSize = 100;
  Server twice([](Server& s, const sockaddr_in& from, const std::string& d) { s.Reply(from, d + d); });
  auto q = start(makeProxy(twice.Port(), small));
  Client d(q->ListeningPort());
  d.Send(std::string(80, 'a'));
  EXPECT_FALSE(d.Recv(200ms));
  d.Send(std::string(40, 'b'));
  EXPECT_EQ(std::string(80, 'b'), d.Recv());
  EXPECT_EQ(1, q->CutDatagrams());
  EXPECT_EQ(1, q->Figures().UDPDropped(UDPDrop::kOversizeReply));
  EXPECT_TRUE(WaitUntil([&] { return q->GetTrafficOut() == 80; }));
  EXPECT_EQ(1, countLogs("收到目标长160字节的UDP回复,超过UDP包大小100字节,已丢弃"));
}

TEST_F(UDPRelay, BrokenTargetSocketIsReplacedOnTheNextDatagram) {
  const int port = FreePort(SOCK_DGRAM);  // nobody listens yet: the target refuses
  auto p = start(makeProxy(port));
  Client c(p->ListeningPort());
  for (int i = 0; i < 3; ++i) c.Send("early");
  EXPECT_FALSE(c.Recv(200ms));
  // Both the failed send and the refused read drop the mapping with its counts.
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));

  Server echo(Server::Echo, port);
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    c.Send("late");
    answered = c.Recv(100ms) == "late";
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(2, p->GetCurrentConnections());
}

// --- Admission ------------------------------------------------------------

std::atomic<bool> admitClients{false};
std::atomic<int> hookCalls{0};
std::mutex hookMutex;
std::string hookMode, hookHost;

bool testHook(std::string_view mode, std::string_view host) {
  ++hookCalls;
  {
    std::lock_guard lock(hookMutex);
    hookMode.assign(mode);
    hookHost.assign(host);
  }
  return admitClients.load();
}

struct HookInstalled {
  HookInstalled() { SetSafeCheckFunc(&testHook); }
  ~HookInstalled() { SetSafeCheckFunc(nullptr); }
};

TEST_F(UDPRelay, SafeModeAsksTheHookForEveryDatagram) {
  HookInstalled hook;
  Server echo;
  RelayRuleOptions o;
  o.SafeMode = "whitelist";
  auto p = start(makeProxy(echo.Port(), o));
  Client c(p->ListeningPort());
  const std::string refusal =
      core::Sprintf("[%s]新连接 [127.0.0.1:%d]安全检查未通过", p->GetKey(), c.Port());

  admitClients = false;
  hookCalls = 0;
  for (int i = 0; i < 3; ++i) c.Send("no");
  EXPECT_TRUE(WaitUntil([&] { return countLogs(refusal) == 3; }));
  EXPECT_EQ(3, hookCalls.load());
  EXPECT_FALSE(c.Recv(100ms));
  EXPECT_EQ(0u, echo.Count());
  EXPECT_EQ(0, p->GetCurrentConnections());
  EXPECT_EQ(0, p->GetTrafficIn());
  {
    std::lock_guard lock(hookMutex);
    EXPECT_EQ("whitelist", hookMode);
    EXPECT_EQ("127.0.0.1", hookHost);
  }

  admitClients = true;
  for (int i = 0; i < 3; ++i) {
    c.Send("yes");
    EXPECT_EQ("yes", c.Recv());
  }
  EXPECT_EQ(6, hookCalls.load());  // a known client is asked about again
  EXPECT_EQ(2, p->GetCurrentConnections());

  admitClients = false;  // refused again: its mapping no longer relays
  c.Send("no");
  EXPECT_TRUE(WaitUntil([&] { return countLogs(refusal) == 4; }));
  EXPECT_FALSE(c.Recv(100ms));
  EXPECT_EQ(3u, echo.Count());
  // Counted by reason, apart from the drops for a full socket or no room.
  EXPECT_EQ(4, p->Figures().UDPDropped(UDPDrop::kList));
  EXPECT_EQ(0, p->DroppedDatagrams());
}

TEST_F(UDPRelay, AClosedQuotaRefusesNewClientsAndSparesMappedOnes) {
  // Counted at the target: a short-mode answer may come too late to see.
  Server echo;
  for (bool shortMode : {false, true}) {
    SCOPED_TRACE(shortMode ? "short mode" : "mappings");
    RelayRuleOptions o;
    o.UDPShortMode = shortMode;
    auto p = start(makeProxy(echo.Port(), o));
    Client mapped(p->ListeningPort()), fresh(p->ListeningPort());
    const size_t before = echo.Count();
    mapped.Send("a");
    ASSERT_TRUE(WaitUntil([&] { return echo.Count() == before + 1; }));

    p->SetQuotaClosed(true);
    fresh.Send("b");
    mapped.Send("c");  // a mapped client goes on; in short mode every datagram is a new client
    const int64_t refusals = shortMode ? 2 : 1;
    EXPECT_TRUE(WaitUntil([&] { return p->GetQuotaRefused() == refusals; }));
    const size_t passed = shortMode ? 1 : 2;
    EXPECT_TRUE(WaitUntil([&] { return echo.Count() == before + passed; }));

    p->SetQuotaClosed(false);
    fresh.Send("d");
    EXPECT_TRUE(WaitUntil([&] { return echo.Count() == before + passed + 1; }));
    EXPECT_EQ(refusals, p->GetQuotaRefused());
    p->StopProxy();
  }
}

// A burst far over the cap: what fits the idle credit passes, the rest is
// dropped and counted under "cap", both ways; an uncapped way drops nothing.
TEST_F(UDPRelay, DatagramsOverTheCapAreDroppedAndCounted) {
  Server echo;
  struct Case {
    const char* name;
    int64_t in, out;
  };
  for (const Case& c : {Case{"in", 50'000, 0}, Case{"out", 0, 50'000}}) {
    SCOPED_TRACE(c.name);
    RelayRuleOptions o;
    o.CapInBytesPerSecond = c.in;
    o.CapOutBytesPerSecond = c.out;
    auto p = start(makeProxy(echo.Port(), o));
    Client client(p->ListeningPort());
    const std::string datagram(500, 'd');
    const size_t before = echo.Count();
    // 100 datagrams of 500 bytes at once: 50 000 bytes against a credit of
    // 1 000 (20 ms at 50 kB/s), refilled by 50 bytes a millisecond.
    for (int i = 0; i < 100; ++i) client.Send(datagram);
    int replies = 0;
    while (client.Recv(500ms)) ++replies;
    const int64_t dropped = p->Figures().UDPDropped(UDPDrop::kCap);
    const int64_t reached = static_cast<int64_t>(echo.Count() - before);
    EXPECT_GT(dropped, 50);
    if (c.in) {
      EXPECT_EQ(100, reached + dropped);
      EXPECT_EQ(reached, replies);
    } else {
      EXPECT_EQ(100, reached);
      EXPECT_EQ(100, replies + dropped);
    }
    EXPECT_GE(replies, 2);  // the credit passes some
    EXPECT_EQ(0, p->Figures().UDPDropped(UDPDrop::kQueueFull));
    p->StopProxy();
  }
}

// "udp" on all interfaces listens dual-stack: an IPv4 client is known by its
// plain IPv4 address (to the hook and in the log), an IPv6 one by its own.
TEST_F(UDPRelay, DualStackListenerNamesClientsByTheirOwnFamily) {
  HookInstalled hook;
  admitClients = false;
  Server echo;
  auto p = start(makeProxy(echo.Port(), {}, {}, "udp", ""));
  Client c4(p->ListeningPort());
  c4.Send("v4");
  EXPECT_TRUE(WaitUntil([&] {
    return countLogs(core::Sprintf("[udp@:0]新连接 [127.0.0.1:%d]安全检查未通过", c4.Port())) == 1;
  }));
  admitClients = true;
  c4.Send("v4");
  EXPECT_EQ("v4", c4.Recv());
  {
    std::lock_guard lock(hookMutex);
    EXPECT_EQ("127.0.0.1", hookHost);
  }
  Client c6(p->ListeningPort(), true);
  if (!c6.ok()) GTEST_SKIP() << "no IPv6 loopback";
  c6.Send("v6");
  EXPECT_EQ("v6", c6.Recv());
  {
    std::lock_guard lock(hookMutex);
    EXPECT_EQ("::1", hookHost);
  }
  EXPECT_EQ(4, p->GetCurrentConnections());
}

// --- Starts whole or not at all ---------------------------------------------

int lowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Lowers the open-files limit so that only `room` descriptors are left to
// the relay above those in use.
struct ScarceDescriptors {
  explicit ScarceDescriptors(int room) {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor() + kReservedDescriptors + room);
    ::setrlimit(RLIMIT_NOFILE, &low);
    RefreshDescriptorLimit();
  }
  ~ScarceDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    RefreshDescriptorLimit();
  }
  rlimit saved{};
};

TEST_F(UDPRelay, AGroupThatCannotOpenWholeLeavesTheProxyStopped) {
  if (Engine::ThreadCount() < 2) GTEST_SKIP() << "one loop: a group of one socket";
  SetListenGroupSizeForTest(4);
  struct Restore {
    ~Restore() { SetListenGroupSizeForTest(0); }
  } restore;
  Server echo;
  RelayRuleOptions o;
  o.UDPProxyPerformanceMode = true;
  auto p = makeProxy(echo.Port(), o);
  const int freeBefore = lowestFreeDescriptor();
  {
    ScarceDescriptors scarce(1);  // the group's second socket would be in the reserve
    const double cpuBefore = processCPUSeconds();
    p->StartProxy();
    EXPECT_EQ("stopped", p->GetStatus());
    EXPECT_EQ(0, p->ListenSocketCount());
    EXPECT_EQ(1, countLogs(core::Sprintf("Cannot start proxy[%s]:listen udp 127.0.0.1:0: socket: too many open files",
                                         p->String())));
    EXPECT_EQ(0, countLogs("[proxy][start]"));
    EXPECT_EQ(freeBefore, lowestFreeDescriptor()) << "no socket of the group stays open";
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(processCPUSeconds() - cpuBefore, 0.2) << "nothing spins";
  }
  EXPECT_EQ(1, countLogs("文件描述符不足"));
  // With descriptors to spare it starts whole and relays.
  start(p);
  EXPECT_EQ(std::min(4, std::min(ProcessorCount(), Engine::ThreadCount())), p->ListenSocketCount());
  Client c(p->ListeningPort());
  c.Send("whole");
  EXPECT_EQ("whole", c.Recv());
}

}  // namespace
}  // namespace tarnwick::base
