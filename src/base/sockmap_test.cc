// The TCP relay's kernel fast path through real proxies and loopback
// sockets. Needs BPF (kernel support and CAP_BPF/CAP_NET_ADMIN): skipped
// with the reason where the self-test finds it unusable.
#include "base/sockmap.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/conn_list.h"
#include "base/globals.h"
#include "base/proxy.h"
#include "base/tcp_proxy.h"
#include "base/testing/seams.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::ClosedByPeer;
using tarnwick::testing::ListenLoopback;
using tarnwick::testing::ReadUpTo;
using tarnwick::testing::SendAll;
using tarnwick::testing::WaitUntil;

void setTimeouts(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// True when the next read is the end of stream.
bool atEnd(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

// One client connected through a proxy to a target socket this test holds.
struct Relayed {
  int client = -1;
  int target = -1;
  ~Relayed() {
    if (client >= 0) ::close(client);
    if (target >= 0) ::close(target);
  }
};

class FastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    InitTCPFastPath();
    if (!TCPFastPathUsable()) GTEST_SKIP() << "no kernel fast path here: " << TCPFastPathUnusableReason();
    tcpKernelFastPath.store(true);
    baseConnections_ = globalCurrentConnections.load();
    listener_ = ListenLoopback(targetPort_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (proxy_) proxy_->StopProxy();
    if (listener_ >= 0) ::close(listener_);
    tcpKernelFastPath.store(kDefaultTCPKernelFastPath);
    if (TCPFastPathUsable()) {
      EXPECT_TRUE(WaitUntil([&] { return globalCurrentConnections.load() == baseConnections_; }));
      EXPECT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 0; }));
    }
    // The other relay tests of this program run spliced, as a process that
    // never ran the self-test does.
    ResetTCPFastPathForTest();
  }

  void startProxy(RelayRuleOptions o = {}) {
    auto p = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort_, o);
    ASSERT_OK(p);
    proxy_ = std::dynamic_pointer_cast<TCPProxy>(*p);
    proxy_->StartProxy();
    ASSERT_NE(0, proxy_->ListeningPort());
  }

  // A client through the proxy and the target's end of it.
  void connect(Relayed& r) {
    r.client = tarnwick::testing::Connect(proxy_->ListeningPort());
    ASSERT_GE(r.client, 0);
    pollfd pfd{listener_, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&pfd, 1, 10000));
    r.target = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(r.target, 0);
    setTimeouts(r.client);
    setTimeouts(r.target);
  }

  std::shared_ptr<TCPProxy> proxy_;
  int listener_ = -1;
  int targetPort_ = 0;
  int64_t baseConnections_ = 0;
};

// Bytes both ways at once, small and bulk; in order, counted live (the
// listing's figures and the connection list's) and folded in at the end.
TEST_F(FastPath, RelaysBothWaysAndCountsEveryByte) {
  startProxy();
  struct Case {
    size_t in, out;
  };
  int64_t in = 0, out = 0;
  for (const Case c : {Case{1, 1}, Case{1000, 70000}, Case{8 << 20, 3 << 20}}) {
    SCOPED_TRACE(c.in);
    Relayed r;
    connect(r);
    ASSERT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
    const std::string up = pattern(c.in, 1), down = pattern(c.out, 2);
    std::thread writer([&] { SendAll(r.client, up); });
    SendAll(r.target, down);
    EXPECT_TRUE(ReadUpTo(r.target, up.size()) == up);
    EXPECT_TRUE(ReadUpTo(r.client, down.size()) == down);
    writer.join();
    in += static_cast<int64_t>(c.in);
    out += static_cast<int64_t>(c.out);
    // While open: the proxy's counters and the connection list see the kernel's counts.
    EXPECT_TRUE(WaitUntil([&] { return proxy_->GetTrafficIn() == in && proxy_->GetTrafficOut() == out; }))
        << proxy_->GetTrafficIn() << " " << proxy_->GetTrafficOut();
    const ConnPage page = ListConnections({proxy_});
    ASSERT_EQ(1u, page.Rows.size());
    EXPECT_EQ(static_cast<int64_t>(c.in), page.Rows[0].In);
    EXPECT_EQ(static_cast<int64_t>(c.out), page.Rows[0].Out);
    ::close(r.client);
    r.client = -1;
    EXPECT_TRUE(atEnd(r.target));  // closed by the client: the target hears of it
    ::close(r.target);
    r.target = -1;
    ASSERT_TRUE(WaitUntil([&] { return proxy_->GetCurrentConnections() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 0; }));
    EXPECT_EQ(in, proxy_->GetTrafficIn());  // folded into the counters once, not twice
    EXPECT_EQ(out, proxy_->GetTrafficOut());
    EXPECT_EQ(in, proxy_->TrafficIn.load());
  }
}

// A half-close from either side reaches the other after every byte sent
// before it, and the other direction carries on.
TEST_F(FastPath, HalfCloseTravelsEitherWay) {
  startProxy();
  for (const bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client first" : "target first");
    Relayed r;
    connect(r);
    const int first = clientFirst ? r.client : r.target;
    const int second = clientFirst ? r.target : r.client;
    ASSERT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
    // Small enough to stay in the path (a large backlog sends it back to the loop).
    const std::string before = pattern(200000, 3), after = pattern(100000, 4);
    std::thread writer([&] {
      SendAll(first, before);
      ::shutdown(first, SHUT_WR);
    });
    EXPECT_TRUE(ReadUpTo(second, before.size()) == before);
    EXPECT_TRUE(atEnd(second));
    writer.join();
    // The other way is still open.
    SendAll(second, after);
    EXPECT_TRUE(ReadUpTo(first, after.size()) == after);
    ::shutdown(second, SHUT_WR);
    EXPECT_TRUE(atEnd(first));
    EXPECT_TRUE(WaitUntil([&] { return proxy_->GetCurrentConnections() == 0; }));
  }
}

// A target that speaks first (a greeting sent before the relay has joined
// the sockets to the path) is heard without the client sending anything.
TEST_F(FastPath, WhatArrivedBeforeTheSocketsJoinedIsPassedOn) {
  startProxy();
  Relayed r;
  r.client = tarnwick::testing::Connect(proxy_->ListeningPort());
  ASSERT_GE(r.client, 0);
  setTimeouts(r.client);
  SendAll(r.client, "early ");  // waits in the client socket until the target is dialled
  pollfd pfd{listener_, POLLIN, 0};
  ASSERT_EQ(1, ::poll(&pfd, 1, 10000));
  r.target = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(r.target, 0);
  setTimeouts(r.target);
  SendAll(r.target, "220 hello\r\n");
  EXPECT_EQ("220 hello\r\n", ReadUpTo(r.client, 11));
  EXPECT_EQ("early ", ReadUpTo(r.target, 6));
  // The kernel moves data as soon as the sockets join its maps, a moment
  // before the relay thread files the link where the count reads it.
  EXPECT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
}

// A target that stops reading: the kernel would take all the client sends;
// the connection goes back to the relay, which holds no more than a
// pipe's worth, and every byte still arrives in order once it reads again.
TEST_F(FastPath, AStalledReceiverSendsTheConnectionBackToTheRelay) {
  startProxy();
  Relayed r;
  connect(r);
  ASSERT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
  const int flags = ::fcntl(r.client, F_GETFL);
  ::fcntl(r.client, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk = pattern(64 << 10, 5);
  std::string sent;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  auto lastProgress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && sent.size() < (256u << 20)) {
    const ssize_t n = ::send(r.client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent.append(chunk, 0, static_cast<size_t>(n));
      lastProgress = std::chrono::steady_clock::now();
      // At most 64 KiB a millisecond: a loop thread the machine keeps from
      // its 5 ms sweep for a while must not let the sender outrun the bound
      // below, and without the sweep 5 s still carry far more than that.
      std::this_thread::sleep_for(1ms);
    } else if (std::chrono::steady_clock::now() - lastProgress > 500ms) {
      break;  // stuck: the relay no longer takes it
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_LT(sent.size(), 64u << 20) << "the relay took this much for a target that reads nothing";
  ::fcntl(r.client, F_SETFL, flags);
  EXPECT_TRUE(ReadUpTo(r.target, sent.size()) == sent);
  // Once what the kernel held has been written, the loop relays it.
  EXPECT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 0; }));
  RecordProperty("taken_while_stalled", std::to_string(sent.size()));
  // Both ways still work, now through the relay's own path.
  SendAll(r.target, "back");
  EXPECT_EQ("back", ReadUpTo(r.client, 4));
  EXPECT_TRUE(WaitUntil([&] {
    return proxy_->GetTrafficIn() == static_cast<int64_t>(sent.size()) && proxy_->GetTrafficOut() == 4;
  })) << proxy_->GetTrafficIn() << " of " << sent.size();
  ASSERT_EQ(1u, ListConnections({proxy_}).Rows.size());
  EXPECT_EQ(static_cast<int64_t>(sent.size()), ListConnections({proxy_}).Rows[0].In);
}

TEST_F(FastPath, AResetEndsTheConnection) {
  startProxy();
  Relayed r;
  connect(r);
  ASSERT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
  linger lg{1, 0};
  ::setsockopt(r.target, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(r.target);  // a reset
  r.target = -1;
  EXPECT_TRUE(ClosedByPeer(r.client));
  EXPECT_TRUE(WaitUntil([&] { return proxy_->GetCurrentConnections() == 0; }));
}

// The connection list's close and StopProxy end fast-path connections as
// they end any other.
TEST_F(FastPath, TheListsCloseAndStopEndIt) {
  startProxy();
  Relayed a, b;
  connect(a);
  connect(b);
  ASSERT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 2; }));
  SendAll(a.client, "abc");
  EXPECT_EQ("abc", ReadUpTo(a.target, 3));
  const ConnPage page = ListConnections({proxy_});
  ASSERT_EQ(2u, page.Rows.size());
  const ConnInfo& row = page.Rows[0].In == 3 ? page.Rows[0] : page.Rows[1];  // a's
  std::optional<ConnInfo> closed = CloseConnection(row.Id);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(3, closed->In);
  Relayed& gone = a;
  Relayed& kept = b;
  EXPECT_TRUE(ClosedByPeer(gone.client));
  EXPECT_TRUE(atEnd(gone.target));
  EXPECT_TRUE(WaitUntil([] { return FastLinkCountForTest() == 1; }));
  SendAll(kept.target, "still");
  EXPECT_EQ("still", ReadUpTo(kept.client, 5));
  proxy_->StopProxy();
  EXPECT_TRUE(ClosedByPeer(kept.client));
  EXPECT_TRUE(WaitUntil([&] { return proxy_->GetCurrentConnections() == 0; }));
  EXPECT_EQ(3 + 5, proxy_->GetTrafficIn() + proxy_->GetTrafficOut());
}

// What needs the relay per byte stays with it (spliced), and so does every
// connection while the setting is off; the bytes are counted alike.
TEST_F(FastPath, CapsProxyHeadersAndTheSettingKeepSplice) {
  struct Case {
    const char* name;
    RelayRuleOptions options;
    bool setting;
  };
  RelayRuleOptions capped;
  capped.CapInBytesPerSecond = 100 << 20;
  RelayRuleOptions capOut;
  capOut.CapOutBytesPerSecond = 100 << 20;
  RelayRuleOptions header;
  header.ProxyProtocolSend = "v1";
  const Case cases[] = {
      {"capIn", capped, true}, {"capOut", capOut, true}, {"proxyHeader", header, true}, {"settingOff", {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcpKernelFastPath.store(c.setting);
    startProxy(c.options);
    Relayed r;
    connect(r);
    if (!c.options.ProxyProtocolSend.empty()) {
      const std::string line = ReadUpTo(r.target, 6);
      EXPECT_EQ("PROXY ", line);
      char ch = 0;
      while (ch != '\n' && ::recv(r.target, &ch, 1, 0) == 1) {
      }
    }
    SendAll(r.client, "ping");
    EXPECT_EQ("ping", ReadUpTo(r.target, 4));
    SendAll(r.target, "pong!");
    EXPECT_EQ("pong!", ReadUpTo(r.client, 5));
    EXPECT_EQ(0, FastLinkCountForTest());
    // Counted just after the write the reader may already have seen.
    EXPECT_TRUE(WaitUntil([&] { return proxy_->GetTrafficIn() == 4 && proxy_->GetTrafficOut() == 5; }));
    ::close(r.client);
    r.client = -1;
    ::close(r.target);
    r.target = -1;
    EXPECT_TRUE(WaitUntil([&] { return proxy_->GetCurrentConnections() == 0; }));
    proxy_->StopProxy();
    proxy_.reset();
  }
}

// When the program cannot load (an old kernel, no CAP_BPF), the self-test
// says so once and every connection is spliced.
TEST(FastPathSelfTest, FallsBackToSpliceWhenTheProgramCannotLoad) {
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  const auto before = core::WebLogsSince(0);
  const int64_t mark = before.empty() ? 0 : before.back().Timestamp;
  ResetTCPFastPathForTest();
  InitTCPFastPath();
  const std::string built = TCPFastPathUnusableReason();
  ResetTCPFastPathForTest();
  if (built == "built without it") GTEST_SKIP() << "no kernel fast path here: " << built;
  SetTCPFastPathLoadFailureForTest(true);
  InitTCPFastPath();
  InitTCPFastPath();  // once only
  SetTCPFastPathLoadFailureForTest(false);
  EXPECT_FALSE(TCPFastPathUsable());
  int lines = 0;
  for (const auto& e : core::WebLogsSince(mark)) {
    lines += e.Log.find("TCP relay: splice in the relay loops (kernel fast path unusable: the BPF program "
                        "could not be loaded") != std::string::npos;
    EXPECT_EQ(std::string::npos, e.Log.find("TCP relay: kernel fast path")) << e.Log;
  }
  EXPECT_EQ(1, lines);

  int port = 0;
  const int listener = ListenLoopback(port);
  ASSERT_GE(listener, 0);
  auto p = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, port, {});
  ASSERT_OK(p);
  auto proxy = std::dynamic_pointer_cast<TCPProxy>(*p);
  proxy->StartProxy();
  const int client = tarnwick::testing::Connect(proxy->ListeningPort());
  ASSERT_GE(client, 0);
  setTimeouts(client);
  const int target = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(target, 0);
  setTimeouts(target);
  SendAll(client, "spliced");
  EXPECT_EQ("spliced", ReadUpTo(target, 7));
  EXPECT_EQ(0, FastLinkCountForTest());
  ::close(client);
  ::close(target);
  ::close(listener);
  proxy->StopProxy();
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));

  ResetTCPFastPathForTest();
}

// A process started with the setting off still tests the path, so that
// turning the setting on later takes it.
TEST(FastPathSelfTest, RunsWithTheSettingOff) {
  core::SetLogToStdout(false);
  ResetTCPFastPathForTest();
  InitTCPFastPath();
  const bool here = TCPFastPathUsable();
  ResetTCPFastPathForTest();
  if (!here) GTEST_SKIP() << "no kernel fast path here: " << TCPFastPathUnusableReason();
  tcpKernelFastPath.store(false);
  InitTCPFastPath();
  tcpKernelFastPath.store(kDefaultTCPKernelFastPath);
  EXPECT_TRUE(TCPFastPathUsable()) << TCPFastPathUnusableReason();
  ResetTCPFastPathForTest();
}

}  // namespace
}  // namespace tarnwick::base
