#include "base/tcp_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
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
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/descriptors.h"
#include "base/engine.h"
#include "base/globals.h"
#include "base/listen_group.h"
#include "base/lookup_pool.h"
#include "base/pipe_pool.h"
#include "base/testing/seams.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tarnwick::testing::FreePort;
using tarnwick::testing::Loopback;
using tarnwick::testing::SendAll;
using tarnwick::testing::WaitUntil;

// ---- helpers -------------------------------------------------------------

// The log lines written after construction, without their time prefix.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    const auto all = core::WebLogsSince(0);
    mark_ = all.empty() ? 0 : all.back().Timestamp;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : core::WebLogsSince(mark_)) out.push_back(e.Log.substr(20));
    return out;
  }
  int Count(const std::string& line) const {
    int n = 0;
    for (const auto& l : Lines()) n += l == line;
    return n;
  }
  bool WaitFor(const std::string& line) const {
    return WaitUntil([&] { return Count(line) > 0; });
  }

 private:
  int64_t mark_ = 0;
};

// Blocking loopback client with generous timeouts.
int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in sa = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until end of stream, an error or the receive timeout.
std::string readAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

using tarnwick::testing::ClosedByPeer;

int countFds(std::string_view kind) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char link[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = ::readlink(path.c_str(), link, sizeof link - 1);
    if (len > 0 && std::string_view(link, static_cast<size_t>(len)).starts_with(kind)) ++n;
  }
  ::closedir(d);
  return n;
}

// A target server on its own loop. Behaviour per connection:
//   kEcho: echoes until end of stream, then half-closes.
//   kReplyAfterEof: reads to end of stream, then sends "got N" and closes.
//   kHold: reads and discards until the peer closes.
//   kName: sends its name and closes.
class TargetServer {
 public:
  enum Mode { kEcho, kReplyAfterEof, kHold, kName };
  // port 0: the kernel picks one.
  explicit TargetServer(Mode mode, std::string name = "", int port = 0)
      : mode_(mode),
        name_(std::move(name)),
        acceptor_(ctx_, {net::ip::address_v4::loopback(), static_cast<unsigned short>(port)}) {
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(ctx_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~TargetServer() {
    net::post(ctx_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
      ctx_.stop();
    });
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      net::co_spawn(ctx_, serve(std::move(s)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket s) {
    auto tok = net::as_tuple(net::use_awaitable);
    std::vector<char> buf(65536);
    size_t total = 0;
    if (mode_ == kName) {
      co_await net::async_write(s, net::buffer(name_), tok);
      co_return;
    }
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(buf), tok);
      if (ec) break;
      total += n;
      if (mode_ == kEcho) {
        auto [wec, w] = co_await net::async_write(s, net::buffer(buf.data(), n), tok);
        if (wec) co_return;
      }
    }
    boost::system::error_code ignored;
    if (mode_ == kReplyAfterEof) {
      const std::string reply = "got " + std::to_string(total);
      co_await net::async_write(s, net::buffer(reply), tok);
    }
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Mode mode_;
  std::string name_;
  net::io_context ctx_{1};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

std::shared_ptr<TCPProxy> makeProxy(int targetPort, RelayRuleOptions options = {},
                                    std::vector<std::string> balance = {},
                                    const std::string& type = "tcp4",
                                    const std::string& listenIP = "127.0.0.1", int listenPort = 0) {
  auto list = balance.empty() ? nullptr
                              : std::make_shared<const std::vector<std::string>>(std::move(balance));
  auto p = CreateProxy(type, listenIP, list ? "" : "127.0.0.1", list, listenPort,
                       list ? 0 : targetPort, options);
  EXPECT_OK(p);
  return std::dynamic_pointer_cast<TCPProxy>(*p);
}

class TCPRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    baseConnections_ = globalCurrentConnections.load();
    baseTasks_ = liveRelayTasks.load();
  }
  // Every test stops its proxies: counts and live tasks are back where they were.
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == baseConnections_; }));
    EXPECT_TRUE(WaitUntil([&] { return liveRelayTasks.load() == baseTasks_; }))
        << liveRelayTasks.load() << " vs " << baseTasks_;
  }
  int64_t baseConnections_ = 0;
  int64_t baseTasks_ = 0;
};

// ---- data path -------------------------------------------------------------

constexpr auto asTuple = net::as_tuple(net::use_awaitable);

net::awaitable<void> sendThenHalfClose(tcp::socket& s, const std::string& data) {
  co_await net::async_write(s, net::buffer(data), asTuple);
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> readToEnd(tcp::socket& s, std::string& got) {
  std::vector<char> buf(65536);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(net::buffer(buf), asTuple);
    if (ec) co_return;
    got.append(buf.data(), n);
  }
}

struct PathCase {
  const char* name;
  int pipeLimit;  // -1: splice with the default pipe cap; 0: buffer copy only
  int clients;
  size_t bytes;   // per client and direction; 64 KiB and more go the bulk way
};

class TCPRelayPaths : public TCPRelay, public ::testing::WithParamInterface<PathCase> {
 protected:
  void TearDown() override {
    SetPipeLimitForTest(-1);
    TCPRelay::TearDown();
  }
};

// Each client sends random bytes, half-closes and reads the echo to the end;
// every byte must come back in order, and the counters must add up.
TEST_P(TCPRelayPaths, ManyConcurrentConnectionsKeepTheirBytes) {
  // Four descriptors per client in this process (client, both relay
  // sockets, the target's); stay inside the open-file limit.
  const int kClients = std::min<int>(GetParam().clients, static_cast<int>((RaiseFileLimit() - 256) / 4));
  const size_t kBytes = GetParam().bytes;
  SetPipeLimitForTest(GetParam().pipeLimit);
  TargetServer target(TargetServer::kEcho);
  RelayRuleOptions o;
  o.SingleProxyMaxConnections = kClients + 10;
  auto proxy = makeProxy(target.port(), o);
  proxy->StartProxy();
  ASSERT_NE(0, proxy->ListeningPort());
  const int port = proxy->ListeningPort();

  net::io_context ctx(1);
  std::atomic<int> good{0}, peak{0};
  auto client = [&](int seed) -> net::awaitable<void> {
    std::mt19937 rng(seed);
    std::string data(kBytes, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    tcp::socket s(ctx);
    auto [cec] = co_await s.async_connect(
        {net::ip::address_v4::loopback(), static_cast<uint16_t>(port)}, asTuple);
    if (cec) co_return;
    peak = std::max<int>(peak, static_cast<int>(proxy->GetCurrentConnections()));
    std::string got;
    // Writer and reader side by side, so neither direction stalls the other.
    co_await (sendThenHalfClose(s, data) && readToEnd(s, got));
    if (got == data) ++good;
  };
  for (int i = 0; i < kClients; ++i) net::co_spawn(ctx, client(i), net::detached);
  std::thread watchdog([&] {
    WaitUntil([&] { return ctx.stopped(); }, 60s);
    ctx.stop();
  });
  ctx.run();
  watchdog.join();

  EXPECT_EQ(kClients, good.load());
  EXPECT_GT(peak.load(), 1);
  if (GetParam().pipeLimit != 0 && kBytes > (1 << 20)) {
    EXPECT_GT(countFds("pipe:"), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  const int64_t total = int64_t{kClients} * static_cast<int64_t>(kBytes);
  EXPECT_EQ(total, proxy->GetTrafficIn());
  EXPECT_EQ(total, proxy->GetTrafficOut());
  proxy->StopProxy();
}

const PathCase kPaths[] = {
    {"small", -1, 1000, 48 * 1024},          {"bulkSplice", -1, 16, 4 << 20},
    {"bulkCopy", 0, 16, 4 << 20},            {"fewPipes", 3, 64, 512 * 1024},
};
INSTANTIATE_TEST_SUITE_P(Paths, TCPRelayPaths, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TCPRelay, ReplyAfterClientHalfCloseArrives) {
  TargetServer target(TargetServer::kReplyAfterEof);
  auto proxy = makeProxy(target.port());
  proxy->StartProxy();
  const int fd = dial(proxy->ListeningPort());
  ASSERT_GE(fd, 0);
  SendAll(fd, std::string(100000, 'x'));
  // The counters move while the connection is open.
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetTrafficIn() == 100000; }));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ("got 100000", readAll(fd));
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  EXPECT_EQ(100000, proxy->GetTrafficIn());
  EXPECT_EQ(10, proxy->GetTrafficOut());
  proxy->StopProxy();
}

TEST_F(TCPRelay, BalanceTargetsAlternate) {
  TargetServer a(TargetServer::kName, "A"), b(TargetServer::kName, "B");
  auto proxy = makeProxy(0, {}, {"127.0.0.1:" + std::to_string(a.port()),
                                 "127.0.0.1:" + std::to_string(b.port())});
  proxy->StartProxy();
  std::string seen;
  for (int i = 0; i < 4; ++i) {
    const int fd = dial(proxy->ListeningPort());
    ASSERT_GE(fd, 0);
    seen += readAll(fd);
    ::close(fd);
  }
  EXPECT_EQ("ABAB", seen);
  proxy->StopProxy();
}

TEST_F(TCPRelay, TargetGivenByNameIsResolved) {
  TargetServer target(TargetServer::kName, "named");
  // localhost may resolve to ::1 first, where nothing listens: the next
  // address is tried.
  auto p = CreateProxy("tcp4", "127.0.0.1", "localhost", nullptr, 0, target.port(), {});
  auto proxy = std::dynamic_pointer_cast<TCPProxy>(*p);
  proxy->StartProxy();
  const int fd = dial(proxy->ListeningPort());
  EXPECT_EQ("named", readAll(fd));
  ::close(fd);
  proxy->StopProxy();
}

// ---- balance targets that fail ---------------------------------------------

std::string loopbackTarget(int port) { return "127.0.0.1:" + std::to_string(port); }

// What one client gets through the proxy ("" when it was dropped).
std::string nameThrough(const std::shared_ptr<TCPProxy>& proxy) {
  const int fd = dial(proxy->ListeningPort());
  if (fd < 0) return "";
  std::string got = readAll(fd);
  ::close(fd);
  return got;
}

bool targetUp(const std::shared_ptr<TCPProxy>& proxy, size_t i) {
  return proxy->GetTargetStates().at(i).Up;
}

// A dead entry costs no client: the one whose turn it is goes on to the
// next live entry at once, and the round-robin order of the others is kept.
TEST_F(TCPRelay, ADeadBalanceTargetCostsNoClient) {
  TargetServer a(TargetServer::kName, "A"), b(TargetServer::kName, "B");
  const int deadPort = FreePort();
  auto proxy = makeProxy(0, {}, {loopbackTarget(a.port()), loopbackTarget(deadPort),
                                 loopbackTarget(b.port())});
  LogCapture logs;
  proxy->StartProxy();
  std::string seen;
  for (int i = 0; i < 6; ++i) seen += nameThrough(proxy);
  EXPECT_EQ("ABBABB", seen);

  const auto states = proxy->GetTargetStates();
  ASSERT_EQ(3u, states.size());
  EXPECT_TRUE(states[0].Up);
  EXPECT_FALSE(states[1].Up);
  EXPECT_EQ(loopbackTarget(deadPort), states[1].Address);
  EXPECT_FALSE(states[1].LastChange.empty());
  EXPECT_EQ(core::Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", deadPort),
            states[1].LastError);
  EXPECT_EQ(1, states[1].DialFailures);  // skipped while down: dialled once
  EXPECT_EQ(0, states[0].DialFailures);
  EXPECT_EQ(1, logs.Count(core::Sprintf("[%s]目标[%s]不可用,暂停使用:%s", proxy->String(),
                                        loopbackTarget(deadPort), states[1].LastError)));
  // No client was dropped, so no dial error line.
  for (const auto& l : logs.Lines()) EXPECT_EQ(std::string::npos, l.find(" error:")) << l;
  proxy->StopProxy();
}

// A target that was down and listens again is marked up and used: by a
// trial dial once its back-off has run out (passive), or by the checks.
struct ComeBackCase {
  const char* name;
  RelayRuleOptions options;
  friend void PrintTo(const ComeBackCase& c, std::ostream* os) { *os << c.name; }
};

class TCPRelayComeBack : public TCPRelay, public ::testing::WithParamInterface<ComeBackCase> {};

TEST_P(TCPRelayComeBack, ATargetBroughtDownAndUpIsMarkedAndUsedAgain) {
  const RelayRuleOptions options = GetParam().options;
  const bool active = options.HealthCheckInterval > 0;
  const int portA = FreePort();
  TargetServer b(TargetServer::kName, "B");
  auto proxy = makeProxy(0, options, {loopbackTarget(portA), loopbackTarget(b.port())});
  LogCapture logs;
  proxy->StartProxy();
  if (active) {
    // The checks find it without a client.
    EXPECT_TRUE(WaitUntil([&] { return !targetUp(proxy, 0); }));
  } else {
    EXPECT_EQ("B", nameThrough(proxy));  // A's turn: failed over
    EXPECT_FALSE(targetUp(proxy, 0));
  }
  EXPECT_EQ("BB", nameThrough(proxy) + nameThrough(proxy));  // skipped while down

  auto a = std::make_unique<TargetServer>(TargetServer::kName, "A", portA);
  std::string seen;
  EXPECT_TRUE(WaitUntil([&] {
    seen += nameThrough(proxy);
    return seen.ends_with("A");
  })) << seen;
  EXPECT_TRUE(targetUp(proxy, 0));
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("[%s]目标[%s]已恢复使用", proxy->String(), loopbackTarget(portA))));
  // Back in the rotation.
  seen = nameThrough(proxy) + nameThrough(proxy);
  EXPECT_TRUE(seen == "AB" || seen == "BA") << seen;

  if (active) {  // and taken out again when it goes away
    a.reset();
    EXPECT_TRUE(WaitUntil([&] { return !targetUp(proxy, 0); }));
  }
  proxy->StopProxy();
}

RelayRuleOptions activeChecks() {
  RelayRuleOptions o;
  o.HealthCheckInterval = 1;
  o.HealthCheckTimeout = 500;
  o.HealthCheckRise = 1;
  o.HealthCheckFall = 1;
  return o;
}

INSTANTIATE_TEST_SUITE_P(Checks, TCPRelayComeBack,
                         ::testing::Values(ComeBackCase{"Passive", {}},
                                           ComeBackCase{"Active", activeChecks()}),
                         [](const auto& info) { return std::string(info.param.name); });

// With every target down a client is refused at once, with one line for
// the lot, instead of each client dialling every dead target.
TEST_F(TCPRelay, AllTargetsDownRefusesClientsWithOneLine) {
  const int dead1 = FreePort(), dead2 = FreePort();
  auto proxy = makeProxy(0, {}, {loopbackTarget(dead1), loopbackTarget(dead2)});
  LogCapture logs;
  proxy->StartProxy();
  for (int i = 0; i < 4; ++i) {
    const int fd = dial(proxy->ListeningPort());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  // The first client tried both and was dropped with the last error; the
  // others found them down. Only a stall longer than the back-off (1 s,
  // then 2 s, ...) between clients would let one of them make a trial dial,
  // so not every client can have dialled.
  const std::string allDown = core::Sprintf("[%s]所有目标均不可用,拒绝新连接", proxy->String());
  EXPECT_TRUE(logs.WaitFor(allDown));
  EXPECT_EQ(1, logs.Count(allDown));
  int dialErrors = 0;
  for (const auto& l : logs.Lines()) dialErrors += l.find(" error:dial tcp") != std::string::npos;
  EXPECT_GE(dialErrors, 1);
  EXPECT_LT(dialErrors, 4);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  proxy->StopProxy();
}

// A single target has no state and fails as it always has.
TEST_F(TCPRelay, ASingleTargetHasNoTargetStates) {
  TargetServer a(TargetServer::kName, "A");
  auto proxy = makeProxy(a.port(), activeChecks());
  proxy->StartProxy();
  EXPECT_EQ("A", nameThrough(proxy));
  EXPECT_TRUE(proxy->GetTargetStates().empty());
  proxy->StopProxy();
}

// ---- targets given by name -------------------------------------------------

// The resolver the tests below install. It knows "good.test" (127.0.0.1 at
// once) and "bad.test" (no such host after 300 ms, as a slow server says
// it); a name that begins with "held" waits until the test opens the gate,
// then fails if it contains "bad", else answers 127.0.0.1. Every call is
// recorded. Static: a pool thread may still be inside after a test.
struct FakeNames {
  std::mutex mu;
  std::condition_variable opened;
  uint64_t test = 0;      // the current test
  uint64_t openedUpTo = 0;  // tests whose gate is open
  std::vector<std::string> asked;
};
FakeNames fakeNames;

boost::system::error_code fakeLookup(const std::string& host, std::vector<net::ip::address>& found) {
  {
    std::unique_lock lock(fakeNames.mu);
    fakeNames.asked.push_back(host);
    const uint64_t mine = fakeNames.test;
    if (host.starts_with("held")) fakeNames.opened.wait(lock, [&] { return fakeNames.openedUpTo >= mine; });
  }
  if (host == "bad.test") std::this_thread::sleep_for(300ms);
  if (host.find("bad") != std::string::npos) return net::error::host_not_found;
  found.push_back(net::ip::address_v4::loopback());
  return {};
}

class FakeResolverInstalled {
 public:
  FakeResolverInstalled() {
    {
      std::lock_guard lock(fakeNames.mu);
      ++fakeNames.test;
      fakeNames.asked.clear();
    }
    SetTargetLookupForTest(&fakeLookup);
  }
  ~FakeResolverInstalled() {
    OpenGate();
    SetTargetLookupForTest(nullptr);
  }
  void OpenGate() {
    std::lock_guard lock(fakeNames.mu);
    fakeNames.openedUpTo = fakeNames.test;
    fakeNames.opened.notify_all();
  }
  // Calls for host, or for all names.
  int Asked(std::string_view host = "") const {
    std::lock_guard lock(fakeNames.mu);
    return static_cast<int>(std::count_if(fakeNames.asked.begin(), fakeNames.asked.end(),
                                          [&](const std::string& h) { return host.empty() || h == host; }));
  }
};

TEST_F(TCPRelay, AGoodNameIsNotHeldUpBehindAFailingOne) {
  FakeResolverInstalled names;
  TargetServer target(TargetServer::kName, "good");
  // Twenty clients for a name whose lookup hangs and then fails, then one
  // for a good name; one listening socket, so all of them on one loop.
  std::vector<std::string> targets(20, "held-bad.test:9");
  targets.push_back(core::Sprintf("good.test:%d", target.port()));
  SetListenGroupSizeForTest(1);
  auto proxy = makeProxy(0, {}, targets);
  proxy->StartProxy();
  SetListenGroupSizeForTest(0);
  LogCapture logs;
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(dial(proxy->ListeningPort()));
  ASSERT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 20 && names.Asked() == 1; }));

  const int good = dial(proxy->ListeningPort());
  EXPECT_EQ("good", readAll(good));
  ::close(good);

  // The twenty shared one lookup, fail together and go on to the entry
  // that works (a failed name is not asked again at once).
  names.OpenGate();
  for (int fd : waiting) {
    EXPECT_EQ("good", readAll(fd));
    ::close(fd);
  }
  EXPECT_EQ(1, names.Asked("held-bad.test"));
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count(core::Sprintf("[%s]目标[held-bad.test:9]不可用,暂停使用:dial tcp: lookup "
                                    "held-bad.test: no such host",
                                    proxy->String())) == 20;
  }));
  proxy->StopProxy();
}

TEST_F(TCPRelay, AFailedNameIsNotAskedAgainForAWhile) {
  FakeResolverInstalled names;
  auto p = CreateProxy("tcp4", "127.0.0.1", "bad.test", nullptr, 0, 9, {});
  auto proxy = std::dynamic_pointer_cast<TCPProxy>(*p);
  proxy->StartProxy();
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    const int fd = dial(proxy->ListeningPort());
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(1, names.Asked("bad.test"));
  // Each client hears the same failure.
  EXPECT_TRUE(WaitUntil([&] {
    return logs.Count(core::Sprintf("%s error:dial tcp: lookup bad.test: no such host", proxy->String())) == 3;
  }));
  proxy->StopProxy();
}

TEST_F(TCPRelay, AClientThatLeavesIsNeitherLookedUpNorDialled) {
  FakeResolverInstalled names;
  TargetServer target(TargetServer::kReplyAfterEof);
  // Every lookup thread busy with a name of its own, then one name that has
  // to wait for a thread.
  const int threads = LookupPool::Limits{}.threads;
  std::vector<std::string> targets;
  for (int i = 0; i < threads; ++i) targets.push_back(core::Sprintf("held-%d.test:%d", i, target.port()));
  targets.push_back(core::Sprintf("held-queued.test:%d", target.port()));
  auto proxy = makeProxy(0, {}, targets);
  proxy->StartProxy();
  std::vector<int> clients;
  for (int i = 0; i < threads; ++i) clients.push_back(dial(proxy->ListeningPort()));
  ASSERT_TRUE(WaitUntil([&] { return names.Asked() == threads; }));
  clients.push_back(dial(proxy->ListeningPort()));
  ASSERT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == threads + 1; }));

  // The first client leaves while its name is being looked up, the last
  // while its name waits. The others send a request and half-close: they
  // still wait for the reply.
  ::close(clients.front());
  ::close(clients.back());
  for (int i = 1; i < threads; ++i) {
    SendAll(clients[i], "ping");
    ::shutdown(clients[i], SHUT_WR);
  }
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == threads - 1; }));

  names.OpenGate();
  for (int i = 1; i < threads; ++i) {
    EXPECT_EQ("got 4", readAll(clients[i])) << i;
    ::close(clients[i]);
  }
  EXPECT_EQ(threads - 1, target.accepted());
  EXPECT_EQ(0, names.Asked("held-queued.test"));
  proxy->StopProxy();
}

// ---- admission -------------------------------------------------------------

struct LimitCase {
  const char* name;
  int64_t perProxy;   // option
  int64_t globalRoom; // globalMaxConnections above the current count
  int64_t shownLimit; // 0: the per-proxy option
};

TEST_F(TCPRelay, LimitsRefuseTheNextClient) {
  const LimitCase cases[] = {{"per proxy", 2, 100, 0}, {"global", 100, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t savedMax = globalMaxConnections.load();
    globalMaxConnections = globalCurrentConnections.load() + c.globalRoom;
    TargetServer target(TargetServer::kHold);
    RelayRuleOptions o;
    o.SingleProxyMaxConnections = c.perProxy;
    auto proxy = makeProxy(target.port(), o);
    proxy->StartProxy();
    LogCapture logs;
    const int a = dial(proxy->ListeningPort());
    const int b = dial(proxy->ListeningPort());
    ASSERT_TRUE(WaitUntil([&] { return target.accepted() == 2; }));
    const int refused = dial(proxy->ListeningPort());
    EXPECT_TRUE(ClosedByPeer(refused));
    EXPECT_EQ(2, proxy->GetCurrentConnections());
    EXPECT_EQ(2, target.accepted());
    const std::string key = proxy->GetKey();
    const auto lines = logs.Lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(core::Sprintf("[%s]当前连接数:[2],单代理最大连接数限制[%d],全局最大连接数限制[%d]", key,
                            c.perProxy, globalMaxConnections.load()),
              lines[0]);
    EXPECT_EQ(core::Sprintf("[%s]超出最大连接数限制,不再接受新连接", key), lines[1]);
    // A flood against the limit folds into a count instead of two lines a
    // connection.
    for (int i = 0; i < 20; ++i) {
      const int more = dial(proxy->ListeningPort());
      EXPECT_TRUE(ClosedByPeer(more));
      ::close(more);
    }
    EXPECT_EQ(2u, logs.Lines().size());
    proxy->StopProxy();  // reports the count
    EXPECT_EQ(1, logs.Count(core::Sprintf("[%s]超出最大连接数限制,不再接受新连接 [repeated 20 times in 10s]", key)));
    EXPECT_EQ(21, proxy->Figures().Refused(Refusal::kLimit));
    EXPECT_EQ(0, proxy->Figures().Refused(Refusal::kList));
    for (int fd : {a, b, refused}) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
    globalMaxConnections = savedMax;
  }
}

std::atomic<int> hookCalls{0};
std::string hookHost;
std::mutex hookMutex;
bool blacklistOnlyHook(std::string_view mode, std::string_view host) {
  std::lock_guard lock(hookMutex);
  ++hookCalls;
  hookHost = host;
  return mode == "blacklist";
}

TEST_F(TCPRelay, SafeModeRefusesOrAdmitsThroughTheHook) {
  SetSafeCheckFunc(&blacklistOnlyHook);
  TargetServer target(TargetServer::kName, "hello");
  for (const char* mode : {"whitelist", "blacklist"}) {
    SCOPED_TRACE(mode);
    RelayRuleOptions o;
    o.SafeMode = mode;
    // "tcp" on all interfaces listens dual-stack; the hook must still see
    // the IPv4 client as plain IPv4.
    auto proxy = makeProxy(target.port(), o, {}, "tcp", "", FreePort());
    proxy->StartProxy();
    ASSERT_NE(0, proxy->ListeningPort());
    LogCapture logs;
    const int before = target.accepted();
    const int fd = dial(proxy->ListeningPort());
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const std::string remote = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    const std::string got = readAll(fd);
    ::close(fd);
    {
      std::lock_guard lock(hookMutex);
      EXPECT_EQ("127.0.0.1", hookHost);
    }
    if (std::string(mode) == "whitelist") {
      EXPECT_EQ("", got);
      EXPECT_EQ(1, logs.Count(core::Sprintf("[%s]新连接 [%s]安全检查未通过", proxy->GetKey(), remote)));
      EXPECT_EQ(before, target.accepted());
      EXPECT_EQ(1, proxy->Figures().Refused(Refusal::kList));
    } else {
      EXPECT_EQ("hello", got);
      EXPECT_EQ(0, static_cast<int>(logs.Lines().size()));
      EXPECT_EQ(0, proxy->Figures().Refused(Refusal::kList));
    }
    EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
    proxy->StopProxy();
  }
  SetSafeCheckFunc(nullptr);
}

TEST_F(TCPRelay, AClosedQuotaRefusesNewClientsAndSparesOpenOnes) {
  TargetServer target(TargetServer::kHold);
  auto proxy = makeProxy(target.port(), {});
  proxy->StartProxy();
  const int open = dial(proxy->ListeningPort());
  ASSERT_TRUE(WaitUntil([&] { return target.accepted() == 1; }));

  proxy->SetQuotaClosed(true);
  for (int i = 0; i < 3; ++i) {
    const int refused = dial(proxy->ListeningPort());
    EXPECT_TRUE(ClosedByPeer(refused));
    ::close(refused);
  }
  EXPECT_EQ(3, proxy->GetQuotaRefused());
  EXPECT_EQ(1, target.accepted());
  EXPECT_EQ(1, proxy->GetCurrentConnections());  // the open one goes on

  proxy->SetQuotaClosed(false);
  const int again = dial(proxy->ListeningPort());
  EXPECT_TRUE(WaitUntil([&] { return target.accepted() == 2; }));
  for (int fd : {open, again}) ::close(fd);
  proxy->StopProxy();
}

// ---- bandwidth caps --------------------------------------------------------

// Keeps a connection busy both ways until `until`: sends whatever the
// socket takes and reads whatever arrives.
void pumpUntil(int fd, std::chrono::steady_clock::time_point until) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  static const std::string chunk(65536, 'c');
  std::vector<char> buf(65536);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & POLLIN) {
      if (::recv(fd, buf.data(), buf.size(), 0) == 0) return;
    }
    if (p.revents & POLLOUT) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (p.revents & (POLLERR | POLLHUP)) return;
  }
}

struct CapCase {
  const char* name;
  int64_t in, out;
  bool perConnection;
  int connections;
  int64_t expectIn, expectOut;  // bytes per second; 0: not checked
};

// Connections pump as fast as they can for a few seconds; after a warm-up
// (the idle credit and the sockets' buffers filling), the relayed rate is
// measured over three seconds. The cap is an upper bound the bucket keeps
// exactly; falling short needs the loop to be kept from running for longer
// than the idle credit, which a busy shared machine can do now and then, so
// the window is a few seconds long and the tolerance the 5 % asked for.
class TCPRelayCaps : public TCPRelay, public ::testing::WithParamInterface<CapCase> {};

TEST_P(TCPRelayCaps, RelayedRateStaysWithinFivePercentOfTheCap) {
  const CapCase& c = GetParam();
  TargetServer target(TargetServer::kEcho);
  RelayRuleOptions o;
  o.CapInBytesPerSecond = c.in;
  o.CapOutBytesPerSecond = c.out;
  o.CapPerConnection = c.perConnection;
  auto proxy = makeProxy(target.port(), o);
  proxy->StartProxy();
  const auto begin = std::chrono::steady_clock::now();
  const auto warm = begin + 700ms, end = warm + 3s;
  std::vector<std::thread> pumps;
  std::vector<int> fds;
  for (int i = 0; i < c.connections; ++i) {
    fds.push_back(dial(proxy->ListeningPort()));
    ASSERT_GE(fds.back(), 0);
    pumps.emplace_back(pumpUntil, fds.back(), end + 100ms);
  }
  std::this_thread::sleep_until(warm);
  const int64_t in0 = proxy->GetTrafficIn(), out0 = proxy->GetTrafficOut();
  std::this_thread::sleep_until(end);
  const int64_t in1 = proxy->GetTrafficIn(), out1 = proxy->GetTrafficOut();
  for (auto& t : pumps) t.join();
  for (int fd : fds) ::close(fd);
  proxy->StopProxy();

  const double inRate = static_cast<double>(in1 - in0) / 3, outRate = static_cast<double>(out1 - out0) / 3;
  if (c.expectIn) EXPECT_NEAR(inRate, c.expectIn, c.expectIn * 0.05);
  if (c.expectOut) EXPECT_NEAR(outRate, c.expectOut, c.expectOut * 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Caps, TCPRelayCaps,
    ::testing::Values(
        CapCase{"In1MB", 1'000'000, 0, false, 1, 1'000'000, 0},
        CapCase{"In20MB", 20'000'000, 0, false, 1, 20'000'000, 0},
        // The echo's way back is capped; the way in follows it.
        CapCase{"Out1MB", 0, 1'000'000, false, 1, 0, 1'000'000},
        CapCase{"SharedByFour", 4'000'000, 0, false, 4, 4'000'000, 0},
        CapCase{"EachOfThreeItsOwn", 0, 2'000'000, true, 3, 0, 6'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A connection held back by a small cap waits for the loop's timer: a
// second of a client pressing on costs the process little CPU (a loop that
// polled for tokens would burn the whole second), and a client that resets
// is noticed by the next read the cap allows. (One that closes in order
// still has its sent bytes relayed at the cap first.)
TEST_F(TCPRelay, AConnectionOutOfTokensWaitsWithoutSpinning) {
  TargetServer target(TargetServer::kHold);
  RelayRuleOptions o;
  o.CapInBytesPerSecond = 10'000;
  auto proxy = makeProxy(target.port(), o);
  proxy->StartProxy();
  const int fd = dial(proxy->ListeningPort());
  ASSERT_GE(fd, 0);
  const double cpu0 = processCPUSeconds();
  pumpUntil(fd, std::chrono::steady_clock::now() + 1s);
  const double cpu = processCPUSeconds() - cpu0;
  EXPECT_LT(cpu, 0.3);
  EXPECT_LE(proxy->GetTrafficIn(), 10'000 + 10'000 / 20 + 10'000 / 50 + 1500);
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  proxy->StopProxy();
}

// ---- failures and lifecycle ------------------------------------------------

TEST_F(TCPRelay, UnreachableTargetIsLoggedAndTheClientClosed) {
  const int deadPort = FreePort();
  auto proxy = makeProxy(deadPort);
  proxy->StartProxy();
  LogCapture logs;
  const int fd = dial(proxy->ListeningPort());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ClosedByPeer(fd));
  ::close(fd);
  EXPECT_TRUE(logs.WaitFor(core::Sprintf("%s error:dial tcp 127.0.0.1:%d: connect: connection refused",
                                         proxy->String(), deadPort)));
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  proxy->StopProxy();
}

// Each balance entry keeps its own dial record: failures counted, and
// whether its last dial worked (unknown before the first).
TEST_F(TCPRelay, DialResultsAreKeptPerTarget) {
  TargetServer live(TargetServer::kName, "L");
  const int deadPort = FreePort();
  auto proxy = makeProxy(0, {}, {"127.0.0.1:" + std::to_string(live.port()),
                                 "127.0.0.1:" + std::to_string(deadPort), "127.0.0.1:" + std::to_string(deadPort)});
  proxy->StartProxy();
  const RelayFigures& f = proxy->Figures();
  ASSERT_EQ(3u, f.Targets());
  EXPECT_EQ("127.0.0.1:" + std::to_string(deadPort), proxy->TargetText(1));
  for (size_t t = 0; t < 3; ++t) EXPECT_EQ(-1, f.LastDial(t));
  for (int i = 0; i < 4; ++i) {  // live, dead, dead again (its own record), live
    const int fd = dial(proxy->ListeningPort());
    ASSERT_GE(fd, 0);
    readAll(fd);
    ::close(fd);
  }
  EXPECT_TRUE(WaitUntil([&] { return f.DialFailures(2) == 1; }));
  EXPECT_EQ(1, f.LastDial(0));
  EXPECT_EQ(0, f.DialFailures(0));
  EXPECT_EQ(0, f.LastDial(1));
  EXPECT_EQ(1, f.DialFailures(1));
  EXPECT_EQ(0, f.LastDial(2));
  EXPECT_EQ(0, f.Refused(Refusal::kLimit) + f.Refused(Refusal::kList));
  proxy->StopProxy();
}

TEST_F(TCPRelay, StopClosesOpenConnectionsAndFreesThePort) {
  TargetServer target(TargetServer::kHold);
  auto proxy = makeProxy(target.port());
  const int baseline = countFds("socket:");
  proxy->StartProxy();
  const int port = proxy->ListeningPort();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(dial(port));
  ASSERT_TRUE(WaitUntil([&] { return target.accepted() == 3 && proxy->GetCurrentConnections() == 3; }));
  LogCapture logs;
  proxy->StopProxy();
  // On return: counts back, listener gone, every client closed.
  EXPECT_EQ(0, proxy->GetCurrentConnections());
  EXPECT_EQ("stopped", proxy->GetStatus());
  EXPECT_EQ(-1, dial(port));
  for (int fd : clients) {
    EXPECT_TRUE(ClosedByPeer(fd));
    ::close(fd);
  }
  EXPECT_EQ(1, logs.Count(core::Sprintf("[proxy][stop][%s]", proxy->String())));
  // Client sockets are closed above; the target server's own sockets close
  // as it reads end of stream.
  EXPECT_TRUE(WaitUntil([&] { return countFds("socket:") == baseline; })) << countFds("socket:") << " vs " << baseline;

  // Stopping again logs and changes nothing; the proxy starts again.
  proxy->StopProxy();
  EXPECT_EQ(2, logs.Count(core::Sprintf("[proxy][stop][%s]", proxy->String())));
  proxy->StartProxy();
  EXPECT_EQ("listening", proxy->GetStatus());
  proxy->StartProxy();
  EXPECT_EQ(1, logs.Count(core::Sprintf("proxy %s is started", proxy->String())));
  proxy->StopProxy();
}

// The port may be held by a plain listener elsewhere or by another proxy of
// this process (whose listeners share the port among its own loops only).
TEST_F(TCPRelay, StartOnATakenPortFailsAndStaysStopped) {
  net::io_context io;
  tcp::acceptor holder(io, {net::ip::address_v4::loopback(), 0});
  auto first = makeProxy(1, {}, {}, "tcp", "", FreePort());
  first->StartProxy();
  ASSERT_NE(0, first->ListeningPort());
  const std::pair<const char*, int> cases[] = {
      {"another process", holder.local_endpoint().port()},
      {"another proxy", first->ListeningPort()},
  };
  for (const auto& [name, port] : cases) {
    SCOPED_TRACE(name);
    auto proxy = makeProxy(1, {}, {}, "tcp4", "127.0.0.1", port);
    LogCapture logs;
    proxy->StartProxy();
    EXPECT_EQ("stopped", proxy->GetStatus());
    EXPECT_EQ(0, proxy->ListeningPort());
    EXPECT_EQ(1, logs.Count(core::Sprintf(
                     "Cannot start proxy[%s]:listen tcp4 127.0.0.1:%d: bind: address already in use",
                     proxy->String(), port)));
    // The admin listing keeps the failure's own text.
    EXPECT_EQ(core::Sprintf("listen tcp4 127.0.0.1:%d: bind: address already in use", port),
              proxy->GetLastStartError());
    EXPECT_EQ(0, logs.Count(core::Sprintf("[proxy][start][%s]", proxy->String())));
    proxy->StopProxy();
  }
  first->StopProxy();
}

int lowestFreeDescriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// One echo through the proxy: true when it came back whole.
bool echoes(int port, const std::string& data) {
  const int fd = dial(port);
  if (fd < 0) return false;
  SendAll(fd, data);
  ::shutdown(fd, SHUT_WR);
  const bool ok = readAll(fd) == data;
  ::close(fd);
  return ok;
}

// An idle proxy listens with one socket of its group; its first connection
// opens the rest, and a rest that cannot be opened whole leaves the first
// socket going on alone.
TEST_F(TCPRelay, TheListeningGroupOpensWithTheFirstConnection) {
  if (Engine::ThreadCount() < 2) GTEST_SKIP() << "one loop: a group of one socket";
  SetListenGroupSizeForTest(4);
  struct Restore {
    ~Restore() { SetListenGroupSizeForTest(0); }
  } restore;
  const int whole = std::min(4, Engine::ThreadCount());
  TargetServer target(TargetServer::kEcho);
  auto proxy = makeProxy(target.port(), {}, {}, "tcp4", "127.0.0.1", 0);
  proxy->StartProxy();
  EXPECT_EQ(1, proxy->ListenSocketCount());
  ASSERT_TRUE(echoes(proxy->ListeningPort(), "first"));
  EXPECT_EQ(whole, proxy->ListenSocketCount());
  // The whole group accepts (the kernel spreads clients over it).
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(echoes(proxy->ListeningPort(), "n" + std::to_string(i))) << i;
  EXPECT_EQ(41, target.accepted());
  const int port = proxy->ListeningPort();
  proxy->StopProxy();
  EXPECT_EQ(-1, dial(port));  // every socket of the group closed
  EXPECT_EQ(0, proxy->ListenSocketCount());

  // Started again: one socket until a connection comes. This time the
  // descriptors left give the client and nothing more: the group stays at
  // its first socket, which goes on accepting.
  proxy->StartProxy();
  EXPECT_EQ(1, proxy->ListenSocketCount());
  const int freeAtStart = lowestFreeDescriptor();
  // (The client is of this process too: its socket comes first.)
  const int turnedAway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int freeBefore = lowestFreeDescriptor();
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(freeBefore + kReservedDescriptors + 1);
  ::setrlimit(RLIMIT_NOFILE, &low);
  RefreshDescriptorLimit();
  const sockaddr_in to = Loopback(proxy->ListeningPort());
  ASSERT_EQ(0, ::connect(turnedAway, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  EXPECT_TRUE(ClosedByPeer(turnedAway));  // no descriptor left for its target either
  ::setrlimit(RLIMIT_NOFILE, &saved);
  RefreshDescriptorLimit();
  ::close(turnedAway);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  EXPECT_EQ(1, proxy->ListenSocketCount());
  EXPECT_EQ(freeAtStart, lowestFreeDescriptor());  // nothing of the failed growth left open
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(echoes(proxy->ListeningPort(), "alone")) << i;
  EXPECT_EQ(1, proxy->ListenSocketCount());
  proxy->StopProxy();
}

TEST_F(TCPRelay, AcceptsNeverTakeTheAdminServersReserveAndTheirErrorsFold) {
  TargetServer target(TargetServer::kHold);
  auto proxy = makeProxy(target.port());
  proxy->StartProxy();
  ASSERT_NE(0, proxy->ListeningPort());
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor() + kReservedDescriptors);
  ::setrlimit(RLIMIT_NOFILE, &low);
  RefreshDescriptorLimit();
  LogCapture logs;
  // Every descriptor left is in the reserve: clients are turned away.
  for (int i = 0; i < 5; ++i) {
    const int fd = dial(proxy->ListeningPort());
    EXPECT_TRUE(ClosedByPeer(fd)) << i;
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  RefreshDescriptorLimit();
  EXPECT_EQ(0, target.accepted());
  EXPECT_EQ(0, proxy->GetCurrentConnections());
  // (The capture drops the line's leading blank.)
  const std::string line = core::Sprintf(
      "Cannot accept connection due to error accept %s %s: accept4: too many open files",
      proxy->GetProxyType(), proxy->GetListentAddress());
  EXPECT_EQ(1, logs.Count(line)) << "one line, the rest counted";
  // With descriptors back, clients get through again.
  const int ok = dial(proxy->ListeningPort());
  EXPECT_TRUE(WaitUntil([&] { return target.accepted() == 1; }));
  ::close(ok);
  proxy->StopProxy();
  EXPECT_EQ(1, logs.Count(line + " [repeated 4 times in 10s]"));
}

}  // namespace
}  // namespace tarnwick::base
