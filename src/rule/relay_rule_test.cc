#include "rule/relay_rule.h"

#include <gtest/gtest.h>

#include "core/jsonrec.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "rule/rule_list.h"

namespace tarnwick::rule {
namespace {

namespace jr = core::jsonrec;

TEST(RelayRuleRecord, ProxiesFollowTheSubRulesAndKnowTheirRule) {
  RelayRuleOptions options;
  options.SafeMode = "whitelist";
  auto r = CreateRuleByConfigureAndOptions("pair", "udp,tcp@127.0.0.1:8000-8001to10.0.0.1:9000-9001",
                                           options);
  ASSERT_OK(r);
  EXPECT_EQ("pair", r->Name);
  EXPECT_EQ("", r->From);
  EXPECT_FALSE(r->IsEnable);
  EXPECT_EQ(options, r->Options);
  r->BuildProxies();
  std::vector<std::string> proxies;
  for (const auto& p : *r->proxyList) {
    proxies.push_back(p->String());
    EXPECT_EQ(r->MainConfigure, p->FromRule());
  }
  EXPECT_EQ((std::vector<std::string>{
                "udp@127.0.0.1:8000 ===> 10.0.0.1:9000", "udp@127.0.0.1:8001 ===> 10.0.0.1:9001",
                "tcp@127.0.0.1:8000 ===> 10.0.0.1:9000", "tcp@127.0.0.1:8001 ===> 10.0.0.1:9001"}),
            proxies);

  auto balance = CreateRuleByConfigureAndOptions("", "tcp@:8080to10.0.0.1:80,10.0.0.2:80", {});
  ASSERT_OK(balance);
  ASSERT_EQ(1, balance->GetProxyCount());
  balance->BuildProxies();
  EXPECT_EQ("tcp@:8080 ===> [10.0.0.1:80 10.0.0.2:80]", (*balance->proxyList)[0]->String());
}

TEST(RelayRuleRecord, CopiesShareTheProxyList) {
  auto r = CreateRuleByConfigureAndOptions("", "tcp@127.0.0.1:8000to10.0.0.1", {});
  ASSERT_OK(r);
  const RelayRule copy = *r;
  EXPECT_EQ(r->proxyList, copy.proxyList);
  EXPECT_EQ(0, RelayRule{}.GetProxyCount());
}

TEST(RelayRuleRecord, CommandLineRulesAreAllOrNothing) {
  RelayRuleOptions options;
  options.UDPPackageSize = 1500;
  auto rules = GetRelayRulesFromCMD({"tcp@127.0.0.1:8000to10.0.0.1", "udp@:53to10.0.0.1:5353"}, options);
  ASSERT_OK(rules);
  ASSERT_EQ(2u, rules->size());
  for (const auto& r : *rules) {
    EXPECT_EQ("", r.Name);
    EXPECT_EQ("cmd", r.From);
    EXPECT_EQ(options, r.Options);
  }
  auto bad = GetRelayRulesFromCMD({"tcp@127.0.0.1:8000to10.0.0.1", "tcp@a@b"}, options);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("relay参数:tcp@a@b格式有误!000", bad.error().Message());
}

TEST(RelayRuleRecord, JsonFormWritesUnfilledListsAsNull) {
  auto r = CreateRuleByConfigureAndOptions("web", "tcp@:80to10.0.0.1", {});
  ASSERT_OK(r);
  EXPECT_EQ(
      R"({"Name":"web","Mainconfigure":"tcp@:80to10.0.0.1","RelayType":"tcp","ListenIP":"",)"
      R"("ListenPorts":"80","TargetIP":"10.0.0.1","TargetPorts":"80","BalanceTargetAddressList":null,)"
      R"("Options":{},"SubRuleList":[{"ProxyType":"tcp","BindIP":"","ListenPorts":[80],)"
      R"("TargetHost":"10.0.0.1","TargetPorts":[80],"BalanceTargetAddressAddress":null}],)"
      R"("From":"","Enable":false})",
      jr::Write(*r));

  RelayRuleOptions options;
  options.SingleProxyMaxConnections = 10;
  auto balance = CreateRuleByConfigureAndOptions("", "udp@:53to10.0.0.1:53,10.0.0.2:53", options);
  ASSERT_OK(balance);
  EXPECT_EQ(
      R"({"Name":"","Mainconfigure":"udp@:53to10.0.0.1:53,10.0.0.2:53","RelayType":"udp",)"
      R"("ListenIP":"","ListenPorts":"53","TargetIP":"","TargetPorts":"",)"
      R"("BalanceTargetAddressList":["10.0.0.1:53","10.0.0.2:53"],)"
      R"("Options":{"SingleProxyMaxConnections":10},"SubRuleList":[{"ProxyType":"udp","BindIP":"",)"
      R"("ListenPorts":[53],"TargetHost":"","TargetPorts":null,)"
      R"("BalanceTargetAddressAddress":["10.0.0.1:53","10.0.0.2:53"]}],"From":"","Enable":false})",
      jr::Write(*balance));

  auto none = CreateRuleByConfigureAndOptions("", "@:80to10.0.0.1", {});
  ASSERT_OK(none);
  EXPECT_NE(std::string::npos, jr::Write(*none).find(R"("SubRuleList":null)"));

  EXPECT_EQ(R"({"Proxy":"tcp@:80","CurrentConnections":1,"TrafficIn":2,"TrafficOut":3,)"
            R"("Listening":true,"Error":""})",
            jr::Write(RelayRuleProxyInfo{"tcp@:80", 1, 2, 3, true, "", {}}));
}

TEST(RelayRuleRecord, AdminRequestBodyRebuildsTheRuleString) {
  RelayRule body;
  ASSERT_TRUE(jr::Read(R"({"name":"nas","RelayType":"tcp","ListenIP":"","ListenPorts":"8080",
      "TargetIP":"fe80::1","TargetPorts":"8080","BalanceTargetAddressList":null,
      "Options":{"SafeMode":"blacklist"}})",
                       body)
                  .ok());
  EXPECT_EQ("nas", body.Name);
  EXPECT_EQ("blacklist", body.Options.SafeMode);
  const std::string configure = body.CreateMainConfigure();
  EXPECT_EQ("tcp@:8080tofe80::1:8080", configure);
  auto r = CreateRuleByConfigureAndOptions(body.Name, configure, body.Options);
  ASSERT_OK(r);
  EXPECT_EQ(configure, r->MainConfigure);
  EXPECT_EQ("fe80::1", r->TargetIP);
}

}  // namespace
}  // namespace tarnwick::rule
