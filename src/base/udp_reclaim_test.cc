// The bounds on UDP client mappings: a proxy keeps at most its connection
// limit of them, and at the global limit a new TCP connection or UDP client
// takes the place of the process's longest-idle mapping instead of being
// turned away. Real sockets on loopback throughout.
#include "base/udp_reclaim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "base/proxy.h"
#include "base/tcp_proxy.h"
#include "base/udp_factory.h"
#include "base/udp_proxy.h"
#include "core/log.h"
#include "core/web_logs.h"
#include "loopback.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::BindLoopback;
using tarnwick::testing::LocalPort;
using tarnwick::testing::Loopback;
using tarnwick::testing::WaitUntil;

long openDescriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A UDP target on 127.0.0.1: echoes datagrams that start with 'e', swallows
// the rest, and remembers from which source ports (the proxy's mappings)
// each tag arrived. A tag is the payload up to its first '.'.
class Target {
 public:
  Target() : fd_(BindLoopback(SOCK_DGRAM, 0)) {
    const int bytes = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        const std::string data(buf, static_cast<size_t>(n));
        {
          std::lock_guard lock(mu_);
          const std::string tag = data.substr(0, data.find('.'));
          ports_[tag].insert(ntohs(from.sin_port));
          ++counts_[tag];
        }
        if (data[0] == 'e') {
          ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
      }
    });
  }
  ~Target() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return LocalPort(fd_); }
  std::set<int> PortsOf(const std::string& tag) {
    std::lock_guard lock(mu_);
    return ports_[tag];
  }
  int64_t Count(const std::string& tag) {
    std::lock_guard lock(mu_);
    return counts_[tag];
  }

 private:
  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, std::set<int>> ports_;
  std::map<std::string, int64_t> counts_;
  std::thread thread_;
};

// A client on 127.0.0.1 whose datagrams carry its tag; Echo() sends one and
// waits for the answer.
class Client {
 public:
  Client(int proxyPort, std::string tag) : fd_(BindLoopback(SOCK_DGRAM, 0)), tag_(std::move(tag)) {
    const sockaddr_in to = Loopback(proxyPort);
    ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Echo(std::chrono::milliseconds limit = 3000ms) {
    const std::string data = tag_ + "." + std::to_string(++sent_);
    ::send(fd_, data.data(), data.size(), 0);
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[2048];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) == data) return true;  // older echoes skipped
    }
  }
  const std::string& Tag() const { return tag_; }

 private:
  const int fd_;
  const std::string tag_;
  int sent_ = 0;
};

// One datagram from 127.0.0.<host>:<port>, from a socket closed at once:
// a source that never sends again, as a forged one.
bool sendFrom(int host, int port, int proxyPort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from = Loopback(port);
  from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(host));
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
  if (bound) {
    const sockaddr_in to = Loopback(proxyPort);
    ::sendto(fd, "f", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  return bound;
}

// A TCP listener standing for a TCP rule's target.
class TCPTarget {
 public:
  TCPTarget() : fd_(tarnwick::testing::ListenLoopback(port_)) {}
  ~TCPTarget() {
    for (int fd : accepted_) ::close(fd);
    ::close(fd_);
  }
  int Port() const { return port_; }
  // A new client of the proxy reaches this target and its byte arrives.
  bool Relays(int proxyPort, std::vector<int>& keep, int waitMs = 3000) {
    const int c = tarnwick::testing::Connect(proxyPort);
    if (c < 0) return false;
    keep.push_back(c);
    ::send(c, "t", 1, MSG_NOSIGNAL);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    const int a = ::accept(fd_, nullptr, nullptr);
    if (a < 0) return false;
    accepted_.push_back(a);
    char b = 0;
    return ::recv(a, &b, 1, 0) == 1 && b == 't';
  }

 private:
  int port_ = 0;
  const int fd_;
  std::vector<int> accepted_;
};

// Records the highest value of a count seen while it runs (by default the
// global one).
class GlobalWatch {
 public:
  explicit GlobalWatch(std::function<int64_t()> count = [] { return globalCurrentConnections.load(); })
      : thread_([this, count = std::move(count)] {
          while (!stop_) {
            peak_ = std::max<int64_t>(peak_, count());
            std::this_thread::sleep_for(200us);
          }
        }) {}
  ~GlobalWatch() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

class UDPBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    const auto lines = core::WebLogsSince(0);
    mark_ = lines.empty() ? 0 : lines.back().Timestamp;
    base_ = globalCurrentConnections.load();
    savedMax_ = globalMaxConnections.load();
  }
  void TearDown() override {
    for (auto& p : proxies_) p->StopProxy();
    for (int fd : tcpClients_) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == base_; }))
        << globalCurrentConnections.load() - base_;
    globalMaxConnections = savedMax_;
  }

  std::shared_ptr<UDPProxy> startUDP(int targetPort, int64_t limit = 0, bool shortMode = false) {
    RelayRuleOptions options;
    options.SingleProxyMaxConnections = limit;
    options.UDPShortMode = shortMode;
    auto made = CreateUDPProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, options);
    EXPECT_OK(made);
    auto p = std::dynamic_pointer_cast<UDPProxy>(*made);
    p->StartProxy();
    EXPECT_NE(0, p->ListeningPort());
    proxies_.push_back(p);
    return p;
  }
  std::shared_ptr<TCPProxy> startTCP(int targetPort) {
    auto p = std::make_shared<TCPProxy>("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, "");
    p->SetMaxConnections(0);
    p->StartProxy();
    EXPECT_NE(0, p->ListeningPort());
    proxies_.push_back(p);
    return p;
  }
  int countLogs(const std::string& part) const {
    int n = 0;
    for (const auto& l : core::WebLogsSince(mark_)) n += l.Log.find(part) != std::string::npos;
    return n;
  }

  int64_t mark_ = 0;
  int64_t base_ = 0;
  int64_t savedMax_ = 0;
  std::vector<std::shared_ptr<Proxy>> proxies_;
  std::vector<int> tcpClients_;
};

TEST_F(UDPBounds, AFullProxyGivesTheLongestIdleMappingToTheNewClient) {
  Target target;
  auto proxy = startUDP(target.Port(), 4);
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 6; ++i) c.push_back(std::make_unique<Client>(proxy->ListeningPort(), "e" + std::to_string(i)));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c[i]->Echo()) << i;
  EXPECT_EQ(8, proxy->GetCurrentConnections());  // two per mapping
  ASSERT_TRUE(c[0]->Echo());  // the oldest is active again: c1 is now the longest idle

  ASSERT_TRUE(c[4]->Echo());
  EXPECT_TRUE(WaitUntil([&] { return proxy->EvictedMappings() == 1; }));
  EXPECT_EQ(8, proxy->GetCurrentConnections());
  for (int i : {0, 2, 3}) {
    ASSERT_TRUE(c[i]->Echo()) << i;
    EXPECT_EQ(1u, target.PortsOf(c[i]->Tag()).size()) << "client " << i << " kept its mapping";
  }
  // c1 comes back through a new mapping, which takes c4's place.
  ASSERT_TRUE(c[1]->Echo());
  EXPECT_EQ(2u, target.PortsOf("e1").size());
  ASSERT_TRUE(c[5]->Echo());
  EXPECT_EQ(3, proxy->EvictedMappings());
  EXPECT_EQ(8, proxy->GetCurrentConnections());
  // One line for the three (folded).
  EXPECT_EQ(1, countLogs("UDP客户端映射数已达上限[4]"));
}

TEST_F(UDPBounds, AtTheGlobalLimitConnectionsAndClientsTakeTheLongestIdleMapping) {
  Target target;
  TCPTarget tcpTarget;
  globalMaxConnections = base_ + 20;  // ten mappings
  auto a = startUDP(target.Port());
  auto b = startUDP(target.Port());
  auto tcp = startTCP(tcpTarget.Port());
  GlobalWatch watch;
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 10; ++i) {
    c.push_back(std::make_unique<Client>(a->ListeningPort(), "e" + std::to_string(i)));
    ASSERT_TRUE(c.back()->Echo()) << i;
  }
  EXPECT_EQ(base_ + 20, globalCurrentConnections.load());

  // A TCP client of another rule takes c0's place.
  ASSERT_TRUE(tcpTarget.Relays(tcp->ListeningPort(), tcpClients_));
  EXPECT_TRUE(WaitUntil([&] { return a->EvictedMappings() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == base_ + 19; }));
  // A new client of another UDP rule takes c1's.
  Client other(b->ListeningPort(), "eb");
  ASSERT_TRUE(other.Echo());
  EXPECT_TRUE(WaitUntil([&] { return a->EvictedMappings() == 2; }));
  EXPECT_EQ(2, b->GetCurrentConnections());
  EXPECT_TRUE(WaitUntil([&] { return a->GetCurrentConnections() == 16; })) << a->GetCurrentConnections();
  for (int i = 2; i < 10; ++i) {
    ASSERT_TRUE(c[i]->Echo()) << i;
    EXPECT_EQ(1u, target.PortsOf(c[i]->Tag()).size()) << "client " << i << " kept its mapping";
  }
  EXPECT_EQ(1, countLogs("已达全局最大连接数限制[20]"));

  // With nothing left to give up, new clients are turned away.
  a->StopProxy();
  b->StopProxy();
  EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == base_ + 1; }));
  globalMaxConnections = base_ + 1;
  auto d = startUDP(target.Port());
  Client late(d->ListeningPort(), "elate");
  EXPECT_FALSE(late.Echo(300ms));
  EXPECT_EQ(0, d->GetCurrentConnections());
  EXPECT_FALSE(tcpTarget.Relays(tcp->ListeningPort(), tcpClients_, 300));
  EXPECT_GE(countLogs("超出最大连接数限制"), 2);
  EXPECT_LE(watch.Stop(), base_ + 20) << "the global count passed its limit";
}

TEST_F(UDPBounds, AForgedFloodChurnsUDPMappingsWhileTCPAndActiveClientsGoOn) {
  constexpr int kSources = 3000, kPerHost = 300, kCheckEvery = 250;
  Target target;
  TCPTarget tcpTarget;
  // Room for 500 mappings: 3,000 sources would take six times that.
  globalMaxConnections = base_ + 1000;
  auto udp = startUDP(target.Port());  // the default limit, 256 mappings
  auto tcp = startTCP(tcpTarget.Port());
  GlobalWatch watch;
  // An established client: it has talked twice before the flood.
  Client regular(udp->ListeningPort(), "eregular");
  ASSERT_TRUE(regular.Echo());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(regular.Echo());
  const long fdsBefore = openDescriptors();
  long fdsPeak = fdsBefore;

  int sent = 0, tcpOk = 0, tcpTried = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < kSources && std::chrono::steady_clock::now() - start < 30s; ++s) {
    sent += sendFrom(2 + s / kPerHost, 21000 + s % kPerHost, udp->ListeningPort());
    if (s % kCheckEvery == kCheckEvery - 1) {
      ASSERT_TRUE(regular.Echo()) << "after " << s + 1 << " sources";
      ++tcpTried;
      tcpOk += tcpTarget.Relays(tcp->ListeningPort(), tcpClients_);
      fdsPeak = std::max(fdsPeak, openDescriptors());
    }
  }
  ASSERT_GT(sent, kSources * 9 / 10);
  EXPECT_EQ(tcpTried, tcpOk) << "TCP clients turned away during the flood";
  EXPECT_EQ(1u, target.PortsOf("eregular").size()) << "the established client lost its mapping";
  EXPECT_LE(udp->GetCurrentConnections(), 2 * 256);
  // Most sources took an older one's place (a few may have been lost on
  // the way in on a busy machine).
  EXPECT_GE(udp->EvictedMappings(), sent / 2);
  // A TCP client holds four descriptors in this process: its own, the
  // relay's two and the target's.
  EXPECT_LE(fdsPeak - fdsBefore, 256 + 4 * tcpTried + 16);
  // Thousands of evictions, a line or two: folded per 10 s.
  const int lines = countLogs("UDP客户端映射数已达上限[256]");
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 3);
  EXPECT_LE(watch.Stop(), base_ + 1000);
}

// Short mode holds a socket per datagram until its reply: as many as the
// limit, the rest dropped.
TEST_F(UDPBounds, ShortModeHoldsAtMostItsLimitOfDatagramsAwaitingReplies) {
  Target target;  // never answers the 'f' datagrams
  auto proxy = startUDP(target.Port(), 4, true);
  GlobalWatch inFlight([&] { return proxy->GetCurrentConnections(); });
  int sent = 0;
  for (int s = 0; s < 200; ++s) sent += sendFrom(200, 21000 + s, proxy->ListeningPort());
  ASSERT_GT(sent, 150);
  EXPECT_TRUE(WaitUntil([&] { return proxy->DroppedDatagrams() + target.Count("f") == sent; }))
      << proxy->DroppedDatagrams() << " dropped, " << target.Count("f") << " relayed";
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  EXPECT_LE(inFlight.Stop(), 4);
  EXPECT_GT(proxy->DroppedDatagrams(), 0);
}

}  // namespace
}  // namespace tarnwick::base
