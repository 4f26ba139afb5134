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

// A plain UDP socket on 127.0.0.1 (port 0: the kernel picks), with room
// for a burst.
int openUDP(int port = 0) {
  const int fd = BindLoopback(SOCK_DGRAM, port);
  const int bytes = 4 << 20;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  return fd;
}

// True when nobody holds the UDP port on 127.0.0.1.
bool portIsFree(int port) {
  const int fd = openUDP(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A client socket connected to the proxy (over ::1 when v6).
class Client {
 public:
  explicit Client(int proxyPort, bool v6 = false) : fd_(v6 ? openUDP6() : openUDP()) {
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(static_cast<uint16_t>(proxyPort));
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      const sockaddr_in to = Loopback(proxyPort);
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  static int openUDP6() {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool ok() const { return fd_ >= 0; }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Send(const std::string& data) { ::send(fd_, data.data(), data.size(), 0); }
  std::optional<std::string> Recv(std::chrono::milliseconds limit = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::string buf(70000, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  int Port() const {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(sa).sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in&>(sa).sin_port);
  }

 private:
  int fd_;
};

// A target on 127.0.0.1: records what arrives and answers as its handler
// says (by default an echo). The handler runs on the server's thread.
class Server {
 public:
  struct Datagram {
    int fromPort;
    std::string data;
  };
  using Handler = std::function<void(Server&, const sockaddr_in& from, const std::string& data)>;

  static void Echo(Server& s, const sockaddr_in& from, const std::string& data) {
    s.Reply(from, data);
  }

  explicit Server(Handler handler = Echo, int port = 0)
      : fd_(openUDP(port)), handler_(std::move(handler)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return LocalPort(fd_); }
  void Reply(const sockaddr_in& to, const std::string& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  std::vector<Datagram> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  std::set<int> SourcePorts() {
    std::set<int> ports;
    for (const auto& d : Received()) ports.insert(d.fromPort);
    return ports;
  }

 private:
  void run() {
    std::string buf(70000, '\0');
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string data(buf.data(), static_cast<size_t>(n));
      {
        std::lock_guard lock(mu_);
        received_.push_back({ntohs(from.sin_port), data});
      }
      handler_(*this, from, data);
    }
  }

  const int fd_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

std::shared_ptr<UDPProxy> makeProxy(int targetPort, RelayRuleOptions options = {},
                                    std::vector<std::string> balance = {},
                                    const std::string& type = "udp",
                                    const std::string& listenIP = "127.0.0.1") {
  auto list = balance.empty() ? nullptr
                              : std::make_shared<const std::vector<std::string>>(std::move(balance));
  auto p = CreateUDPProxy(type, listenIP, list ? "" : "127.0.0.1", list, 0,
                          list ? 0 : targetPort, options);
  EXPECT_OK(p);
  return std::dynamic_pointer_cast<UDPProxy>(*p);
}

std::string randomPayload(std::mt19937& rng, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(1, maxLen);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(len(rng), '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

class UDPRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    mark_ = lastLogStamp();
    globalBefore_ = globalCurrentConnections.load();
    tasksBefore_ = liveRelayTasks.load();
  }
  void TearDown() override {
    for (auto& p : proxies_) p->StopProxy();
    for (auto& p : proxies_) {
      EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; })) << p->String();
    }
    EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == globalBefore_; }));
    // Coroutines end a moment after their proxy stops; the next test counts
    // from a settled figure.
    EXPECT_TRUE(WaitUntil([&] { return liveRelayTasks.load() == tasksBefore_; }));
  }

  // A started proxy, stopped by TearDown.
  std::shared_ptr<UDPProxy> start(std::shared_ptr<UDPProxy> p) {
    p->StartProxy();
    EXPECT_NE(0, p->ListeningPort()) << p->String();
    proxies_.push_back(p);
    return p;
  }

  static int64_t lastLogStamp() {
    const auto lines = core::WebLogsSince(0);
    return lines.empty() ? 0 : lines.back().Timestamp;
  }
  // Log lines since the test began, without the time prefix.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& l : core::WebLogsSince(mark_)) {
      std::string s = l.Log.substr(20);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }
  int countLogs(const std::string& part) const {
    int n = 0;
    for (const auto& l : logs()) n += l.find(part) != std::string::npos;
    return n;
  }

  int64_t mark_ = 0;
  int64_t globalBefore_ = 0;
  int64_t tasksBefore_ = 0;
  std::vector<std::shared_ptr<UDPProxy>> proxies_;
};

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

TEST_F(UDPRelay, IdleMappingExpiresAndRepliesKeepItAlive) {
  Server echo;
  auto p = makeProxy(echo.Port());
  p->SetIdleTiming(300ms, 20ms);
  start(p);
  Client c(p->ListeningPort());
  c.Send("one");
  ASSERT_EQ("one", c.Recv());
  EXPECT_EQ(2, p->GetCurrentConnections());
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));
  c.Send("two");  // a fresh mapping: a new source port at the target
  ASSERT_EQ("two", c.Recv());
  EXPECT_EQ(2u, echo.SourcePorts().size());

  // A target that keeps talking keeps the mapping alive past the idle time.
  Server chatty([](Server& s, const sockaddr_in& from, const std::string& d) {
    for (int i = 0; i < 12; ++i) {
      s.Reply(from, d);
      std::this_thread::sleep_for(50ms);
    }
  });
  auto q = makeProxy(chatty.Port());
  q->SetIdleTiming(300ms, 20ms);
  start(q);
  Client k(q->ListeningPort());
  k.Send("hi");
  for (int i = 0; i < 12; ++i) ASSERT_EQ("hi", k.Recv()) << i;
  EXPECT_EQ(2, q->GetCurrentConnections());
  EXPECT_TRUE(WaitUntil([&] { return q->GetCurrentConnections() == 0; }));
}

// A proxy that sees no traffic holds no receive or send batches: a worker
// builds them with its first datagram and gives them back once it has been
// idle for a sweep period; the next datagram builds them again.
TEST_F(UDPRelay, BatchesComeWithTheFirstDatagramAndGoWhenIdle) {
  struct Case {
    const char* name;
    bool shortMode;
    bool performance;
  };
  Server echo;
  int64_t oneWorker = 0;
  for (const Case& k : {Case{"mappings", false, false}, Case{"short mode", true, false},
                        Case{"performance mode", false, true}}) {
    SCOPED_TRACE(k.name);
    RelayRuleOptions o;
    o.UDPShortMode = k.shortMode;
    o.UDPProxyPerformanceMode = k.performance;
    auto p = makeProxy(echo.Port(), o);
    p->SetIdleTiming(500ms, 20ms);
    start(p);
    EXPECT_EQ(0, p->BatchBytes());
    Client c(p->ListeningPort());
    for (const std::string d : {"one", "two"}) {
      const size_t before = echo.Count();
      c.Send(d);
      ASSERT_TRUE(WaitUntil([&] { return echo.Count() == before + 1; }));
      if (!k.shortMode) {
        // Short mode's 30 ms for the answer may pass on a loaded machine.
        ASSERT_EQ(d, c.Recv());
        EXPECT_GT(p->BatchBytes(), 0);  // the mapping holds them
        // Only the worker that got the client builds them.
        if (oneWorker == 0) oneWorker = p->BatchBytes();
        EXPECT_EQ(oneWorker, p->BatchBytes()) << p->ListenSocketCount() << " sockets";
      }
      EXPECT_TRUE(WaitUntil([&] { return p->BatchBytes() == 0; }));
      EXPECT_EQ(0, p->GetCurrentConnections());
    }
  }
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

TEST_F(UDPRelay, TargetsByNameAndTargetsThatDoNotResolve) {
  Server echo;  // "localhost" comes from the hosts file: no query leaves the host
  auto named = CreateUDPProxy("udp", "127.0.0.1", "localhost", nullptr, 0, echo.Port(), {});
  ASSERT_OK(named);
  auto p = start(std::dynamic_pointer_cast<UDPProxy>(*named));
  Client c(p->ListeningPort());
  c.Send("by name");
  EXPECT_EQ("by name", c.Recv());

  // An IPv6 target of a "udp4" rule: every datagram is dropped with a line.
  auto wrong = CreateUDPProxy("udp4", "127.0.0.1", "::1", nullptr, 0, 9, {});
  ASSERT_OK(wrong);
  auto q = start(std::dynamic_pointer_cast<UDPProxy>(*wrong));
  Client d(q->ListeningPort());
  d.Send("a");
  d.Send("b");
  EXPECT_TRUE(WaitUntil([&] {
    return countLogs("解析UDP目标地址[[::1]:9]出错:address ::1: no suitable address found") == 2;
  }));
  EXPECT_EQ(0, q->GetCurrentConnections());
  EXPECT_EQ(0, q->GetTrafficIn());
}

// --- Short mode -----------------------------------------------------------

TEST_F(UDPRelay, ShortModeRelaysOnlyTheFirstAnswerPerDatagram) {
  EXPECT_TRUE(makeProxy(53)->ReadFromTargetOnce());
  EXPECT_FALSE(makeProxy(54)->ReadFromTargetOnce());

  Server twice([](Server& s, const sockaddr_in& from, const std::string& d) {
    s.Reply(from, d + "-1");
    s.Reply(from, d + "-2");
  });
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(twice.Port(), o));
  Client c(p->ListeningPort());
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string q = "q" + std::to_string(i);
    c.Send(q);
    // A loaded machine may miss the 30 ms now and then: that answer is lost.
    if (auto a = c.Recv(300ms)) {
      EXPECT_EQ(q + "-1", *a);
      ++answered;
    }
  }
  EXPECT_GE(answered, 1);
  EXPECT_FALSE(c.Recv(100ms));  // no second answer ever comes through
  EXPECT_EQ(5u, twice.SourcePorts().size());  // a fresh target socket per datagram
  EXPECT_TRUE(WaitUntil([&] { return p->GetCurrentConnections() == 0; }));
}

TEST_F(UDPRelay, ShortModeGivesUpAfterThirtyMilliseconds) {
  Server slow([](Server& s, const sockaddr_in& from, const std::string& d) {
    std::this_thread::sleep_for(300ms);
    s.Reply(from, d);
  });
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(slow.Port(), o));
  Client c(p->ListeningPort());
  c.Send("slow");
  ASSERT_TRUE(WaitUntil([&] { return slow.Count() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return countLogs("读取UDP目标数据出错:") == 1; }, 1000ms));
  EXPECT_EQ(1, countLogs("i/o timeout"));
  EXPECT_EQ(0, p->GetCurrentConnections());
  EXPECT_FALSE(c.Recv(600ms));  // the late answer is lost
}

TEST_F(UDPRelay, ShortModeBalancesEveryDatagram) {
  Server a, b;
  RelayRuleOptions o;
  o.UDPShortMode = true;
  auto p = start(makeProxy(0, o, {core::Sprintf("127.0.0.1:%d", a.Port()),
                                  core::Sprintf("127.0.0.1:%d", b.Port())}));
  Client c(p->ListeningPort());
  for (int i = 0; i < 4; ++i) {
    c.Send("x");
    c.Recv(300ms);
  }
  EXPECT_TRUE(WaitUntil([&] { return a.Count() == 2 && b.Count() == 2; }));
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


// --- Nothing waits inside a round ------------------------------------------

double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Names the lookup knows: "slow.test" answers 127.0.0.1 after a second,
// "bad.test" fails at once; every lookup is counted.
std::atomic<int> lookups{0};
boost::system::error_code fakeLookup(const std::string& host, std::vector<boost::asio::ip::address>& found) {
  ++lookups;
  if (host != "slow.test") return boost::asio::error::host_not_found;
  std::this_thread::sleep_for(1000ms);
  found.push_back(boost::asio::ip::address_v4::loopback());
  return {};
}

struct FakeLookupInstalled {
  FakeLookupInstalled() {
    lookups = 0;
    SetTargetLookupForTest(&fakeLookup);
  }
  ~FakeLookupInstalled() { SetTargetLookupForTest(nullptr); }
};

TEST_F(UDPRelay, ANewClientsLookupHoldsUpNobodyAndNothingSpins) {
  FakeLookupInstalled fake;
  Server echo;
  const std::string literal = core::Sprintf("127.0.0.1:%d", echo.Port());
  const std::string slow = core::Sprintf("slow.test:%d", echo.Port());
  auto p = start(makeProxy(0, {}, {literal, slow}));
  Client mapped(p->ListeningPort());
  mapped.Send("first");
  ASSERT_EQ("first", mapped.Recv());

  Client waiting(p->ListeningPort());  // the second target: a lookup of a second
  for (const char* d : {"a", "b", "c"}) waiting.Send(d);
  const double cpuBefore = processCPUSeconds();
  const auto begin = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 14; ++i) {  // 700 ms, within the lookup
    mapped.Send("tick");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ("tick", mapped.Recv(2000ms)) << i;
    answered += std::chrono::steady_clock::now() - sent < 250ms;
    std::this_thread::sleep_for(50ms);
  }
  const double cpu = processCPUSeconds() - cpuBefore;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1000ms) << "mapped clients did not wait";
  EXPECT_GE(answered, 12);
  EXPECT_LT(cpu, 0.4) << "a loop spun while the lookup was under way";

  // The held datagrams go out, in order, once the lookup answers.
  EXPECT_EQ("a", waiting.Recv());
  EXPECT_EQ("b", waiting.Recv());
  EXPECT_EQ("c", waiting.Recv());
  EXPECT_EQ(1, lookups.load());
  EXPECT_EQ(0, p->DroppedDatagrams());
}

TEST_F(UDPRelay, AFailedLookupIsNotRepeatedPerDatagram) {
  FakeLookupInstalled fake;
  auto made = CreateUDPProxy("udp", "127.0.0.1", "bad.test", nullptr, 0, 9, {});
  ASSERT_OK(made);
  auto p = start(std::dynamic_pointer_cast<UDPProxy>(*made));
  Client first(p->ListeningPort());
  first.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return p->DroppedDatagrams() == 1; }));
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 5; ++i) {
    others.push_back(std::make_unique<Client>(p->ListeningPort()));
    others.back()->Send("y");
  }
  EXPECT_TRUE(WaitUntil([&] { return p->DroppedDatagrams() == 6; }));
  EXPECT_EQ(1, lookups.load());
  EXPECT_EQ(1, countLogs("解析UDP目标地址[bad.test:9]出错:lookup bad.test: no such host"));
  EXPECT_EQ(0, p->GetCurrentConnections());
}

// Target sockets of port kFullPort are one end of a datagram socket pair
// whose other end nobody reads until the test says: the socket fills up
// after a few datagrams, as a slow link would.
constexpr int kFullPort = 7;
std::atomic<int> fullPeer{-1};
int fullTargetSocket(const boost::asio::ip::udp::endpoint& ep) {
  if (ep.port() != kFullPort) return -1;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  fullPeer = sv[1];
  return sv[0];
}

TEST_F(UDPRelay, AFullTargetSocketWaitsForRoomWithoutStallingTheLoop) {
  SetUDPTargetSocketForTest(&fullTargetSocket);
  struct Restore {
    ~Restore() {
      SetUDPTargetSocketForTest(nullptr);
      if (fullPeer >= 0) ::close(fullPeer);
      fullPeer = -1;
    }
  } restore;
  Server echo;
  auto p = start(makeProxy(0, {}, {core::Sprintf("127.0.0.1:%d", kFullPort),
                                   core::Sprintf("127.0.0.1:%d", echo.Port())}));
  Client slow(p->ListeningPort());
  slow.Send("0");
  ASSERT_TRUE(WaitUntil([&] { return fullPeer >= 0; }));
  constexpr int kBurst = 300;
  // Each longer than the one before, so that none travel as one GSO message
  // (which the socket pair would deliver as one datagram).
  for (int i = 1; i < kBurst; ++i) slow.Send(std::to_string(i) + std::string(static_cast<size_t>(i), 'x'));

  // Another client of the same socket is served at once meanwhile.
  Client other(p->ListeningPort());
  for (int i = 0; i < 5; ++i) {
    other.Send("ping");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ("ping", other.Recv(3000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 500ms) << i;
  }

  // What the full socket did not take waits and arrives in order once there
  // is room; later batches were dropped and counted.
  std::vector<int> got;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end &&
         static_cast<int64_t>(got.size()) + p->DroppedDatagrams() < kBurst) {
    char buf[512];
    const ssize_t n = ::recv(fullPeer, buf, sizeof buf, 0);
    if (n > 0) {
      got.push_back(std::stoi(std::string(buf, static_cast<size_t>(n))));
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(kBurst, static_cast<int64_t>(got.size()) + p->DroppedDatagrams());
  EXPECT_GT(p->DroppedDatagrams(), 0);
  EXPECT_GT(got.size(), 10u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(0, got.front());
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
