#include "base/conn_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/engine.h"
#include "base/globals.h"
#include "base/loop_jobs.h"
#include "base/tcp_proxy.h"
#include "base/udp_proxy.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using tarnwick::testing::Loopback;
using tarnwick::testing::WaitUntil;

// A TCP and a UDP echo on loopback, each on a thread of its own.
class Echo {
 public:
  Echo() {
    udpFd_ = tarnwick::testing::BoundSocket(SOCK_DGRAM, udpPort_);
    udp_ = std::thread([this] {
      char buf[2048];
      sockaddr_storage from;
      for (;;) {
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_) break;
        ::sendto(udpFd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop_ = true;
    ::shutdown(udpFd_, SHUT_RDWR);
    udp_.join();
    ::close(udpFd_);
  }
  int tcpPort() const { return tcp_.port(); }
  int udpPort() const { return udpPort_; }

 private:
  tarnwick::testing::TcpEcho tcp_;
  int udpFd_ = -1;
  int udpPort_ = 0;
  std::atomic<bool> stop_{false};
  std::thread udp_;
};

template <class P>
std::shared_ptr<P> startProxy(const std::string& type, int targetPort) {
  auto p = CreateProxy(type, "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, {});
  EXPECT_OK(p);
  auto proxy = std::dynamic_pointer_cast<P>(*p);
  proxy->StartProxy();
  EXPECT_NE(0, proxy->ListeningPort());
  return proxy;
}

std::string localAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Sends `n` bytes and reads their echo; false when the relay is gone.
bool echoes(int fd, size_t n) {
  const std::string out(n, 'x');
  if (::send(fd, out.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  size_t got = 0;
  char buf[4096];
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return got == n;
}

using tarnwick::testing::ClosedByPeer;

class ConnList : public ::testing::Test {
 protected:
  void SetUp() override { core::SetLogToStdout(false); }
};

TEST_F(ConnList, TCPConnectionsAreListedAndClosedOneByOne) {
  Echo echo;
  auto proxy = startProxy<TCPProxy>("tcp4", echo.tcpPort());
  std::vector<int> clients;
  std::map<std::string, size_t> sent;  // client address -> bytes each way
  for (size_t i = 0; i < 5; ++i) {
    const int fd = tarnwick::testing::Connect(proxy->ListeningPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(echoes(fd, 100 * (i + 1)));
    clients.push_back(fd);
    sent[localAddress(fd)] = 100 * (i + 1);
  }
  const std::vector<std::shared_ptr<Proxy>> mine{proxy};
  std::vector<ConnInfo> list = ListConnections(mine).Rows;
  ASSERT_EQ(5u, list.size());
  for (const ConnInfo& c : list) {
    SCOPED_TRACE(c.Client);
    ASSERT_TRUE(sent.contains(c.Client));
    EXPECT_EQ("tcp", c.Protocol);
    EXPECT_EQ("127.0.0.1", c.ClientHost);
    EXPECT_EQ(proxy->GetKey(), c.Proxy);
    EXPECT_EQ("127.0.0.1:" + std::to_string(echo.tcpPort()), c.Target);
    EXPECT_EQ(static_cast<int64_t>(sent[c.Client]), c.In);
    EXPECT_EQ(static_cast<int64_t>(sent[c.Client]), c.Out);
    EXPECT_GT(c.Start, 0);
  }
  // A proxy not asked about lists nothing of these.
  auto other = startProxy<TCPProxy>("tcp4", echo.tcpPort());
  EXPECT_EQ(0, ListConnections({other}).Total);

  // Closing one ends exactly that client; its id then closes nothing.
  const ConnInfo victim = list[2];
  const auto closed = CloseConnection(victim.Id);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(victim.Client, closed->Client);
  for (const int fd : clients) {
    if (localAddress(fd) == victim.Client) {
      EXPECT_TRUE(ClosedByPeer(fd));
    } else {
      EXPECT_TRUE(echoes(fd, 10)) << localAddress(fd);
    }
  }
  EXPECT_FALSE(CloseConnection(victim.Id).has_value());
  EXPECT_FALSE(FindConnection(victim.Id).has_value());
  EXPECT_FALSE(CloseConnection(0).has_value());
  EXPECT_FALSE(CloseConnection(uint64_t{1} << 62).has_value());  // no such loop
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 4; }));
  // A new connection gets a new id, which the old one never names.
  const int fresh = tarnwick::testing::Connect(proxy->ListeningPort());
  ASSERT_TRUE(echoes(fresh, 1));
  list = ListConnections(mine).Rows;
  ASSERT_EQ(5u, list.size());
  for (const ConnInfo& c : list) EXPECT_NE(victim.Id, c.Id);
  EXPECT_FALSE(CloseConnection(victim.Id).has_value());
  EXPECT_EQ(5, ListConnections(mine).Total);

  for (const int fd : clients) ::close(fd);
  ::close(fresh);
  proxy->StopProxy();
  other->StopProxy();
  EXPECT_EQ(0, ListConnections(mine).Total);
}

TEST_F(ConnList, UDPMappingsAreListedAndClosed) {
  Echo echo;
  auto proxy = startProxy<UDPProxy>("udp4", echo.udpPort());
  int port = 0;
  const int fd = tarnwick::testing::BoundSocket(SOCK_DGRAM, port);
  const sockaddr_in to = Loopback(proxy->ListeningPort());
  auto roundTrip = [&](size_t n) {
    const std::string d(n, 'u');
    ::sendto(fd, d.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char buf[2048];
    return ::recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(n);
  };
  ASSERT_TRUE(roundTrip(30));
  ASSERT_TRUE(roundTrip(12));
  const std::vector<std::shared_ptr<Proxy>> mine{proxy};
  std::vector<ConnInfo> list = ListConnections(mine).Rows;
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ("udp", list[0].Protocol);
  EXPECT_EQ("127.0.0.1:" + std::to_string(port), list[0].Client);
  EXPECT_EQ("127.0.0.1:" + std::to_string(echo.udpPort()), list[0].Target);
  EXPECT_EQ(42, list[0].In);
  EXPECT_EQ(42, list[0].Out);
  EXPECT_GT(list[0].Last, 0);
  EXPECT_GE(list[0].Last, list[0].Start);

  const uint64_t old = list[0].Id;
  ASSERT_TRUE(CloseConnection(old).has_value());
  EXPECT_EQ(0, ListConnections(mine).Total);
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  // The client's next datagram makes a new mapping, which the old id does
  // not reach.
  ASSERT_TRUE(roundTrip(5));
  list = ListConnections(mine).Rows;
  ASSERT_EQ(1u, list.size());
  EXPECT_NE(old, list[0].Id);
  EXPECT_EQ(5, list[0].In);
  EXPECT_FALSE(CloseConnection(old).has_value());
  EXPECT_EQ(1, ListConnections(mine).Total);
  ::close(fd);
  proxy->StopProxy();
  EXPECT_EQ(0, ListConnections(mine).Total);
}

// An entry of its own on loop 0, whose description can change the list
// while a listing walks it.
struct FakeEntry final : ListedConn {
  int index = 0;
  std::function<void(int)> onDescribe;
  void DescribeConn(ConnFields& f) const override {
    f.bytesIn = index;
    if (onDescribe) onDescribe(index);
  }
  void CloseByAdmin() override {}
};

void onLoop0(std::function<void()> fn) {
  ASSERT_TRUE(RunOnLoops({{&Engine::Loop(0), std::move(fn)}}, std::chrono::steady_clock::now() + kStopWait));
}

// A long list is walked in turns; entries that go between two turns (the
// one the walk goes on from among them) are not listed, and nothing that
// went is touched.
TEST_F(ConnList, ALongListIsWalkedInTurnsWhileItChanges) {
  auto made = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, 9, {});
  ASSERT_OK(made);
  auto owner = std::dynamic_pointer_cast<TCPUDPProxyCommonConf>(*made);
  constexpr int kEntries = 1000;
  std::vector<FakeEntry*> entries(kEntries + 5, nullptr);
  onLoop0([&] {
    for (int i = 0; i < kEntries; ++i) {
      entries[i] = new FakeEntry;
      entries[i]->index = i;
      ListConn(*entries[i], 0, owner.get(), false);
    }
  });
  // The newest is first; the first turn ends after 256 of them, with entry
  // 744. Then ten entries from 743 down go, and five new ones come (ahead
  // of the walk, so not seen).
  std::atomic<bool> changed{false};
  entries[744]->onDescribe = [&](int) {
    Engine::Loop(0).Post([&] {
      for (int i = 734; i <= 743; ++i) {
        UnlistConn(*entries[i]);
        delete entries[i];
        entries[i] = nullptr;
      }
      for (int i = kEntries; i < kEntries + 5; ++i) {
        entries[i] = new FakeEntry;
        entries[i]->index = i;
        ListConn(*entries[i], 0, owner.get(), false);
      }
      changed = true;
    });
  };
  const ConnPage page = ListConnections({*made});
  ASSERT_TRUE(changed);
  ASSERT_TRUE(page.Complete);
  EXPECT_EQ(kEntries - 10, page.Total);
  std::set<int64_t> seen;
  for (const ConnInfo& c : page.Rows) seen.insert(c.In);
  EXPECT_EQ(static_cast<size_t>(kEntries - 10), seen.size());
  EXPECT_FALSE(seen.contains(740));
  EXPECT_FALSE(seen.contains(kEntries));
  EXPECT_TRUE(seen.contains(733));
  EXPECT_TRUE(seen.contains(0));
  // A second listing starts afresh and sees the new ones too.
  entries[744]->onDescribe = nullptr;
  EXPECT_EQ(kEntries - 5, ListConnections({*made}).Total);
  onLoop0([&] {
    for (FakeEntry*& e : entries) {
      if (e == nullptr) continue;
      UnlistConn(*e);
      delete e;
      e = nullptr;
    }
  });
  EXPECT_EQ(0, ListConnections({*made}).Total);
}

}  // namespace
}  // namespace tarnwick::base
