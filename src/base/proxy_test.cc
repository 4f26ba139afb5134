#include "base/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/address.h"
#include "base/globals.h"
#include "base/tcp_proxy.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"

namespace tarnwick::base {
namespace {

std::shared_ptr<TCPUDPProxyCommonConf> makeTCP(const std::string& type, const std::string& listenIP,
                                               int listenPort, const std::string& targetIP,
                                               int targetPort,
                                               std::vector<std::string> balance = {},
                                               RelayRuleOptions options = {}) {
  auto list = balance.empty() ? nullptr
                              : std::make_shared<const std::vector<std::string>>(std::move(balance));
  auto p = CreateProxy(type, listenIP, targetIP, list, listenPort, targetPort, options);
  EXPECT_OK(p);
  return std::dynamic_pointer_cast<TCPUDPProxyCommonConf>(*p);
}

struct IdentityCase {
  const char* type;
  const char* listenIP;
  int listenPort;
  const char* targetIP;
  int targetPort;
  std::vector<std::string> balance;
  const char* key;
  const char* listenAddress;
  const char* text;
};

TEST(ProxyIdentity, KeyAddressesAndText) {
  const IdentityCase cases[] = {
      {"tcp", "", 8080, "192.168.1.2", 80, {}, "tcp@:8080", ":8080", "tcp@:8080 ===> 192.168.1.2:80"},
      {"tcp6", "::1", 8080, "fe80::2", 80, {}, "tcp6@::1:8080", "[::1]:8080",
       "tcp6@[::1]:8080 ===> [fe80::2]:80"},
      {"tcp4", "192.168.1.1", 53, "", 0, {"10.0.0.1:53", "[::1]:53"}, "tcp4@192.168.1.1:53",
       "192.168.1.1:53", "tcp4@192.168.1.1:53 ===> [10.0.0.1:53 [::1]:53]"},
  };
  for (const auto& c : cases) {
    auto p = makeTCP(c.type, c.listenIP, c.listenPort, c.targetIP, c.targetPort, c.balance);
    EXPECT_EQ(c.key, p->GetKey());
    EXPECT_EQ(c.listenAddress, p->GetListentAddress());
    EXPECT_EQ(c.text, p->String());
    EXPECT_EQ(c.type, p->GetProxyType());
    EXPECT_EQ(c.listenIP, p->GetListenIP());
    EXPECT_EQ(c.listenPort, p->GetListenPort());
    EXPECT_EQ(0, p->GetCurrentConnections());
    EXPECT_EQ(0, p->GetTrafficIn());
    EXPECT_EQ(0, p->GetTrafficOut());
  }
}

TEST(ProxyIdentity, UnsupportedTypeAndFromRule) {
  auto bad = CreateProxy("sctp", "", "1.2.3.4", nullptr, 1, 2, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("未支持的类型:sctp", bad.error().Message());

  auto p = makeTCP("tcp", "", 1, "1.2.3.4", 2);
  EXPECT_EQ("", p->FromRule());
  p->SetFromRule("tcp@:1to1.2.3.4:2");
  EXPECT_EQ("tcp@:1to1.2.3.4:2", p->FromRule());
  p->ReceiveDataCallback(5);
  p->SendDataCallback(7);
  p->ReceiveDataCallback(5);
  EXPECT_EQ(10, p->GetTrafficIn());
  EXPECT_EQ(7, p->GetTrafficOut());
}

TEST(ProxyLimits, SingleProxyMaxConnectionsDefaultsTo256) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 256}, {-5, 256}, {1, 1}, {1000, 1000}};
  for (const auto& [option, limit] : cases) {
    RelayRuleOptions o;
    o.SingleProxyMaxConnections = option;
    auto p = makeTCP("tcp", "", 1, "1.2.3.4", 2, {}, o);
    EXPECT_EQ(limit, p->GetMaxConnections()) << option;
  }
}

TEST(ProxyLimits, GlobalLimitRefusesOtherProxies) {
  const int64_t savedMax = globalMaxConnections.load();
  const int64_t base = globalCurrentConnections.load();
  globalMaxConnections = base + 2;
  auto a = makeTCP("tcp", "", 1, "1.2.3.4", 2);
  auto b = makeTCP("tcp", "", 3, "1.2.3.4", 2);
  EXPECT_TRUE(a->CheckConnections());
  a->AddCurrentConnections(1);
  a->AddCurrentConnections(1);
  EXPECT_EQ(2, a->GetCurrentConnections());
  EXPECT_EQ(base + 2, globalCurrentConnections.load());
  EXPECT_FALSE(b->CheckConnections());  // b has none, the process is full
  a->AddCurrentConnections(-1);
  EXPECT_TRUE(b->CheckConnections());
  a->AddCurrentConnections(-1);
  EXPECT_EQ(base, globalCurrentConnections.load());
  globalMaxConnections = savedMax;

  RelayRuleOptions one;
  one.SingleProxyMaxConnections = 1;
  auto c = makeTCP("tcp", "", 4, "1.2.3.4", 2, {}, one);
  c->AddCurrentConnections(1);
  EXPECT_FALSE(c->CheckConnections());
  c->AddCurrentConnections(-1);
}

TEST(ProxyLimits, PrintConnectionsInfoLine) {
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  RelayRuleOptions o;
  o.SingleProxyMaxConnections = 7;
  auto p = makeTCP("tcp4", "127.0.0.1", 9, "1.2.3.4", 2, {}, o);
  p->AddCurrentConnections(1);
  const auto before = core::WebLogsSince(0);
  const int64_t mark = before.empty() ? 0 : before.back().Timestamp;
  p->PrintConnectionsInfo();
  p->AddCurrentConnections(-1);
  const auto lines = core::WebLogsSince(mark);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(core::Sprintf("[tcp4@127.0.0.1:9]当前连接数:[1],单代理最大连接数限制[7],全局最大连接数限制[%d]",
                          globalMaxConnections.load()),
            lines[0].Log.substr(20));
}

TEST(ProxyBalance, RoundRobinPerProxy) {
  auto p = makeTCP("tcp", "", 1, "", 0, {"a:1", "b:2", "c:3"});
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) got.push_back(p->GetTargetAddress());
  EXPECT_EQ((std::vector<std::string>{"a:1", "b:2", "c:3", "a:1", "b:2"}), got);
  auto q = makeTCP("tcp", "", 2, "", 0, {"a:1", "b:2", "c:3"});  // its own position
  EXPECT_EQ("a:1", q->GetTargetAddress());
  auto single = makeTCP("tcp", "", 3, "::1", 22);
  EXPECT_EQ("[::1]:22", single->GetTargetAddress());
  EXPECT_EQ("[::1]:22", single->GetTargetAddress());
}

std::string seenMode, seenHost;
bool recordingHook(std::string_view mode, std::string_view host) {
  seenMode = mode;
  seenHost = host;
  return host != "10.9.9.9";
}

TEST(ProxySafeCheck, PassesModeAndBareHostToTheHook) {
  SetSafeCheckFunc(&recordingHook);
  RelayRuleOptions o;
  o.SafeMode = "whitelist";
  auto p = makeTCP("tcp", "", 1, "1.2.3.4", 2, {}, o);
  const std::pair<const char*, const char*> cases[] = {
      {"[::1]:5000", "::1"},         {"1.2.3.4:80", "1.2.3.4"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"}, {"1.2.3.4", ""},
      {"::1", ""},                   {"", ""},
  };
  for (const auto& [address, host] : cases) {
    seenHost = "unset";
    EXPECT_TRUE(p->SafeCheck(address));
    EXPECT_EQ(host, seenHost) << address;
    EXPECT_EQ("whitelist", seenMode);
  }
  EXPECT_FALSE(p->SafeCheck("10.9.9.9:1"));
  SetSafeCheckFunc(nullptr);
  EXPECT_TRUE(p->SafeCheck("10.9.9.9:1"));  // no hook: everyone is admitted
}

TEST(Address, SplitAndJoinHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"1.2.3.4:80", true, "1.2.3.4", "80"}, {":80", true, "", "80"},
      {"[::1]:80", true, "::1", "80"},       {"host:", true, "host", ""},
      {"::1:80", false, "", ""},             {"[::1]80", false, "", ""},
      {"[::1]", false, "", ""},              {"a]:80", false, "", ""},
      {"[a[b]:80", false, "", ""},           {"noport", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(c.ok, SplitHostPort(c.in, host, port)) << c.in;
    if (c.ok) {
      EXPECT_EQ(c.host, host) << c.in;
      EXPECT_EQ(c.port, port) << c.in;
    }
  }
  EXPECT_EQ("[::1]:8080", JoinHostPort("::1", 8080));
  EXPECT_EQ(":8080", JoinHostPort("", 8080));
  EXPECT_EQ("10.0.0.1:1", JoinHostPort("10.0.0.1", 1));
}

TEST(Address, ClientAddressText) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5000);
  inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
  EXPECT_EQ("10.1.2.3:5000", AddressText(reinterpret_cast<sockaddr*>(&v4), sizeof v4));

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  inet_pton(AF_INET6, "::ffff:192.168.1.9", &v6.sin6_addr);  // IPv4 via a dual-stack socket
  EXPECT_EQ("192.168.1.9:443", AddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  EXPECT_EQ("[2001:db8::1]:443", AddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  v6.sin6_scope_id = 1;  // the loopback interface
  EXPECT_EQ("[fe80::1%lo]:443", AddressText(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
}

}  // namespace
}  // namespace tarnwick::base
