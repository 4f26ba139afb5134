// PROXY headers through a real TCP proxy on loopback: sent to the target
// ahead of the client's bytes, and read from a trusted front.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "base/proxy_protocol.h"
#include "base/tcp_proxy.h"
#include "base/udp_proxy.h"
#include "core/format.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::Connect;
using tarnwick::testing::ListenLoopback;
using tarnwick::testing::LocalPort;
using tarnwick::testing::ReadUpTo;
using tarnwick::testing::SendAll;
using tarnwick::testing::WaitUntil;

std::shared_ptr<TCPProxy> startProxy(int targetPort, RelayRuleOptions o) {
  auto p = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, o);
  EXPECT_OK(p);
  auto proxy = std::dynamic_pointer_cast<TCPProxy>(*p);
  proxy->StartProxy();
  EXPECT_NE(0, proxy->ListeningPort());
  return proxy;
}

// An accepted target connection within 5 s, or -1.
int acceptWithin(int listenFd, int ms = 5000) {
  pollfd p{listenFd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return -1;
  const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

using tarnwick::testing::ClosedByPeer;

std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

class ProxyProtocolRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    const auto all = core::WebLogsSince(0);
    mark_ = all.empty() ? 0 : all.back().Timestamp;
    target_ = ListenLoopback(targetPort_);
  }
  void TearDown() override {
    ::close(target_);
    SetSafeCheckFunc(nullptr);
  }
  int LinesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& e : core::WebLogsSince(mark_)) n += e.Log.substr(20).starts_with(prefix);
    return n;
  }
  int LinesContaining(const std::string& part) const {
    int n = 0;
    for (const auto& e : core::WebLogsSince(mark_)) n += e.Log.find(part) != std::string::npos;
    return n;
  }
  int64_t mark_ = 0;
  int targetPort_ = 0;
  int target_ = -1;
};

// The header reaches the target before any client byte, also when the
// client writes first and a bulk stream is spliced; it is not counted as
// client traffic.
TEST_F(ProxyProtocolRelay, HeaderGoesFirstByteForByteOnBothCopyPaths) {
  const std::string bulk(300 * 1024, 'b');
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    RelayRuleOptions o;
    o.ProxyProtocolSend = version;
    auto proxy = startProxy(targetPort_, o);
    const int proxyPort = proxy->ListeningPort();
    const int client = Connect(proxyPort);
    ASSERT_GE(client, 0);
    const std::string payload = "hello" + bulk;
    SendAll(client, payload);  // before the target has even accepted
    const int clientPort = LocalPort(client);
    std::string want;
    if (std::string(version) == "v1") {
      want = core::Sprintf("PROXY TCP4 127.0.0.1 127.0.0.1 %d %d\r\n", clientPort, proxyPort);
    } else {
      want = std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\x00\x0C", 16) +
             std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8) + be16(clientPort) + be16(proxyPort);
    }
    const int t = acceptWithin(target_);
    ASSERT_GE(t, 0);
    const std::string got = ReadUpTo(t, want.size() + payload.size());
    ASSERT_EQ(want.size() + payload.size(), got.size());
    EXPECT_EQ(want, got.substr(0, want.size()));
    EXPECT_TRUE(got.substr(want.size()) == payload);
    SendAll(t, "reply");
    EXPECT_EQ("reply", ReadUpTo(client, 5));
    ::close(client);
    ::close(t);
    EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
    EXPECT_EQ(static_cast<int64_t>(payload.size()), proxy->GetTrafficIn());
    proxy->StopProxy();
  }
}

std::string refusedHost;
bool refuseOne(std::string_view, std::string_view host) { return host != refusedHost; }

// A trusted front's header is taken off the stream and names the client
// that the admission check, the logs and the next header see.
TEST_F(ProxyProtocolRelay, TrustedFrontNamesTheClient) {
  SetSafeCheckFunc(&refuseOne);
  refusedHost = "203.0.113.9";
  RelayRuleOptions o;
  o.ProxyProtocolTrusted = {"127.0.0.0/8"};
  o.ProxyProtocolSend = "v1";
  auto proxy = startProxy(targetPort_, o);
  const std::string v2For198 =
      std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x11\x00\x0C", 16) +
      std::string("\xC6\x33\x64\x01\xC0\x00\x02\x01\x9C\x40\x01\xBB", 12);
  for (const std::string& header : {std::string("PROXY TCP4 198.51.100.1 192.0.2.1 40000 443\r\n"), v2For198}) {
    const int front = Connect(proxy->ListeningPort());
    ASSERT_GE(front, 0);
    SendAll(front, header + "data");
    const int t = acceptWithin(target_);
    ASSERT_GE(t, 0);
    const std::string want = "PROXY TCP4 198.51.100.1 192.0.2.1 40000 443\r\ndata";
    EXPECT_EQ(want, ReadUpTo(t, want.size()));
    ::close(t);
    ::close(front);
  }

  const int front = Connect(proxy->ListeningPort());
  SendAll(front, "PROXY TCP4 203.0.113.9 192.0.2.1 5555 443\r\n");
  EXPECT_TRUE(ClosedByPeer(front));
  ::close(front);
  EXPECT_TRUE(WaitUntil([&] {
    return LinesStartingWith(core::Sprintf("[%s]新连接 [203.0.113.9:5555]安全检查未通过", proxy->GetKey())) == 1;
  }));
  EXPECT_EQ(-1, acceptWithin(target_, 200));
  EXPECT_TRUE(WaitUntil([&] { return proxy->GetCurrentConnections() == 0; }));
  proxy->StopProxy();
}

// A bad, missing or stalled header from a trusted front closes that
// connection before anything is dialled; the refusals fold into one line.
TEST_F(ProxyProtocolRelay, BadHeaderFromTrustedFrontClosesWithOneFoldedLine) {
  RelayRuleOptions o;
  o.ProxyProtocolTrusted = {"127.0.0.1"};
  auto proxy = startProxy(targetPort_, o);
  const std::string line = core::Sprintf("[%s]来自可信来源[127.0.0.1:", proxy->GetKey());
  const std::string cases[] = {
      "GET / HTTP/1.0\r\n\r\n",
      "PROXY TCP4 999.0.0.1 192.0.2.1 1 2\r\n",
      std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x31\x11\x00\x0C", 16),
      "",          // connected and closed without a byte
      "PROXY T",   // then nothing: the read times out
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    const int front = Connect(proxy->ListeningPort());
    ASSERT_GE(front, 0);
    SendAll(front, c);
    if (c.empty()) {
      ::shutdown(front, SHUT_WR);
    }
    EXPECT_TRUE(ClosedByPeer(front));
    ::close(front);
  }
  EXPECT_EQ(-1, acceptWithin(target_, 200));
  EXPECT_EQ(1, LinesStartingWith(line));
  EXPECT_EQ(0, proxy->GetCurrentConnections());
  proxy->StopProxy();  // reports the folded count
  EXPECT_EQ(2, LinesStartingWith(line));
  EXPECT_EQ(1, LinesContaining(" [repeated 4 times in "));
}

// Anyone not on the list is relayed as today: a header is just bytes.
TEST_F(ProxyProtocolRelay, HeaderFromAnUntrustedSourceIsNotRead) {
  RelayRuleOptions o;
  o.ProxyProtocolTrusted = {"10.0.0.0/8"};
  auto proxy = startProxy(targetPort_, o);
  const int client = Connect(proxy->ListeningPort());
  const std::string bytes = "PROXY TCP4 10.1.1.1 192.0.2.1 1 2\r\nrest";
  SendAll(client, bytes);
  const int t = acceptWithin(target_);
  ASSERT_GE(t, 0);
  EXPECT_EQ(bytes, ReadUpTo(t, bytes.size()));
  ::close(t);
  ::close(client);
  proxy->StopProxy();
}

// Over UDP every datagram to the target carries its own v2 header (the
// datagram form), in both the mapped and the short mode; replies come back
// bare, and the headers are not counted as client traffic.
TEST_F(ProxyProtocolRelay, EveryUdpDatagramCarriesAV2Header) {
  int targetPort = 0;
  const int target = tarnwick::testing::BoundSocket(SOCK_DGRAM, targetPort);
  for (bool shortMode : {false, true}) {
    SCOPED_TRACE(shortMode);
    RelayRuleOptions o;
    o.ProxyProtocolSend = "v2";
    o.UDPShortMode = shortMode;
    auto made = CreateProxy("udp4", "127.0.0.1", "127.0.0.1", nullptr, 0, targetPort, o);
    ASSERT_OK(made);
    auto proxy = std::dynamic_pointer_cast<UDPProxy>(*made);
    proxy->StartProxy();
    const int proxyPort = proxy->ListeningPort();
    ASSERT_NE(0, proxyPort);
    int clientPort = 0;
    const int client = tarnwick::testing::BoundSocket(SOCK_DGRAM, clientPort);
    const sockaddr_in to = tarnwick::testing::Loopback(proxyPort);
    const std::string header =
        std::string("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A\x21\x12\x00\x0C", 16) +
        std::string("\x7F\x00\x00\x01\x7F\x00\x00\x01", 8) + be16(clientPort) + be16(proxyPort);
    for (const char* payload : {"ping", "second"}) {
      ASSERT_GT(::sendto(client, payload, std::strlen(payload), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
      char buf[2048];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(target, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      ASSERT_GT(n, 0);
      EXPECT_EQ(header + payload, std::string(buf, static_cast<size_t>(n)));
      ASSERT_EQ(4, ::sendto(target, "pong", 4, 0, reinterpret_cast<const sockaddr*>(&from), fromLen));
      const ssize_t r = ::recv(client, buf, sizeof buf, 0);
      EXPECT_EQ("pong", std::string(buf, static_cast<size_t>(std::max<ssize_t>(r, 0))));
    }
    EXPECT_EQ(10, proxy->GetTrafficIn());
    ::close(client);
    proxy->StopProxy();
  }
  ::close(target);
}

TEST(ProxyProtocolOptions, UnknownValuesRefuseTheProxy) {
  RelayRuleOptions o;
  o.ProxyProtocolSend = "v3";
  auto p = CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, 80, o);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ("PROXY协议版本[v3]有误,可选v1或v2", p.error().Message());
  o.ProxyProtocolSend = "";
  o.ProxyProtocolTrusted = {"front.lan"};
  EXPECT_FALSE(CreateProxy("tcp4", "127.0.0.1", "127.0.0.1", nullptr, 0, 80, o).ok());
}

}  // namespace
}  // namespace tarnwick::base
