#include "rule/rule_grammar.h"

#include <gtest/gtest.h>

#include "core/testing/assert_ok.h"
#include "rule/relay_rule.h"

namespace tarnwick::rule {
namespace {

struct GrammarCase {
  const char* rule;
  const char* error;      // empty: parses
  const char* canonical;  // MainConfigure when it parses
  int proxies;
};

const GrammarCase kGrammar[] = {
    // The documented examples.
    {"80to192.168.1.2:8080", "", "tcp,udp@:80to192.168.1.2:8080", 2},
    {"tcp@192.168.1.10:8000-8002to10.0.0.5", "", "tcp@192.168.1.10:8000-8002to10.0.0.5", 3},
    {"udp@53to10.0.0.1:5353", "", "udp@:53to10.0.0.1:5353", 1},
    {"192.168.1.9:22", "", "tcp,udp@:22to192.168.1.9", 2},
    {"tcp@:8080to10.0.0.1:80,10.0.0.2:80", "", "tcp@:8080to10.0.0.1:80,10.0.0.2:80", 1},
    {"tcp6@::1:8080to[fe80::1]:80", "", "tcp6@::1:8080tofe80::1:80", 1},
    // Protocol lists.
    {"tcp6,tcp4@:80to10.0.0.1", "", "tcp@:80to10.0.0.1", 1},
    {"udp,tcp@:80to10.0.0.1", "", "udp,tcp@:80to10.0.0.1", 2},
    {"tcp4,tcp6,udp4@:80to10.0.0.1", "", "tcp,udp4@:80to10.0.0.1", 2},
    {"udp6,udp4,tcp6@:80to10.0.0.1", "", "udp,tcp6@:80to10.0.0.1", 2},
    {"tcp,tcp4@:80to10.0.0.1", "", "tcp@:80to10.0.0.1", 1},
    {"tcp4,tcp@:80to10.0.0.1", "", "tcp4,tcp@:80to10.0.0.1", 2},
    {"tcp,,tc,tcp@:80to10.0.0.1", "", "tcp@:80to10.0.0.1", 1},
    {"@:80to10.0.0.1", "", "@:80to10.0.0.1", 0},
    {"sctp@:80to10.0.0.1", "unsupport Proxy Type:sctp", "", 0},
    {"tcp,TCP@:80to10.0.0.1", "unsupport Proxy Type:TCP", "", 0},
    // Top-level splitting.
    {"", "", "tcp,udp@:to", 0},
    {"tcp@a@b", "relay参数:tcp@a@b格式有误!000", "", 0},
    {"tcp@:80to1.2.3.4to5.6.7.8", "relay参数:tcp@:80to1.2.3.4to5.6.7.8格式有误!001", "", 0},
    // Listen part.
    {"tcp@:80-80to10.0.0.1", "参数中绑定端口部分参数[80-80]格式有误", "", 0},
    {"tcp@:0to10.0.0.1", "参数中绑定端口部分参数[0]格式有误", "", 0},
    {"tcp@:80,x,81to10.0.0.1", "参数中绑定端口部分参数[80,x,81]格式有误", "", 0},
    {"tcp@[::1]:80to10.0.0.1", "", "tcp@[::1]:80to10.0.0.1", 1},
    {"tcp@10.0.0.1to10.0.0.2:80", "", "tcp@10.0.0.1:80to10.0.0.2", 1},
    {"tcp@:80,,81to10.0.0.1", "", "tcp@:80,,81to10.0.0.1", 2},
    {"tcp@:80,80to10.0.0.1", "", "tcp@:80,80to10.0.0.1", 2},
    {"tcp@:+80to10.0.0.1", "", "tcp@:+80to10.0.0.1", 1},
    {"tcp@:80,8000-8001to10.0.0.1", "", "tcp@:80,8000-8001to10.0.0.1", 3},
    {"udp6@,to0.0", "", "udp6@:,to0.0", 0},
    // Target part.
    {"tcp@:80tonas.lan:80", "参数中目标地址部分参数[nas.lan:80]格式有误", "", 0},
    {"tcp@:80tonas.lan", "", "tcp@:80tonas.lan", 1},
    {"tcp@:80to:90", "", "tcp@:80to:90", 1},
    {"tcp@:80to10.0.0.1:70000",
     "参数[tcp@:80to10.0.0.1:70000]中的目标端口部分出错:端口格式有误!端口[70000]超出范围", "", 0},
    {"tcp@:80to10.0.0.1:abc",
     "参数[tcp@:80to10.0.0.1:abc]中的目标端口部分出错:端口格式有误!端口格式有误:parsing "
     "\"abc\": invalid syntax",
     "", 0},
    {"tcp@:80to10.0.0.1:99999999999999999999",
     "参数[tcp@:80to10.0.0.1:99999999999999999999]中的目标端口部分出错:端口格式有误!端口格式有误:"
     "parsing \"99999999999999999999\": value out of range",
     "", 0},
    {"tcp@:80to10.0.0.1:1-2-3", "参数[tcp@:80to10.0.0.1:1-2-3]中的目标端口部分出错:端口1-2-3格式有误",
     "", 0},
    {"tcp@:80to10.0.0.1:x-5", "参数[tcp@:80to10.0.0.1:x-5]中的目标端口部分出错:端口格式有误!x", "",
     0},
    {"tcp@:80to10.0.0.1:-5", "参数[tcp@:80to10.0.0.1:-5]中的目标端口部分出错:端口格式有误!", "", 0},
    {"tcp@:80to10.0.0.1:9-5",
     "参数[tcp@:80to10.0.0.1:9-5]中的目标端口部分出错:前一个端口[9]要小于后一个端口[5]", "", 0},
    {"tcp@:80-81to10.0.0.1:90;91",
     "参数[tcp@:80-81to10.0.0.1:90;91]中的目标端口部分出错:端口格式有误!端口格式有误:parsing "
     "\"90;91\": invalid syntax",
     "", 0},
    {"tcp@:8080-8081to10.0.0.1:80", "参数[tcp@:8080-8081to10.0.0.1:80]中监听端口数量和目标端口数量不一致",
     "", 0},
    {"tcp@:8080-8081to10.0.0.1", "", "tcp@:8080-8081to10.0.0.1", 2},
    {"tcp@:8080-8081to10.0.0.1:90-91", "", "tcp@:8080-8081to10.0.0.1:90-91", 2},
    // Balance form.
    {"tcp@:8080,8081to10.0.0.1:80,10.0.0.2:80", "均衡负载模式一条配置指定监听一个端口", "", 0},
    {"tcp@:to10.0.0.1:80,10.0.0.2:80", "均衡负载模式一条配置指定监听一个端口", "", 0},
    {"tcp,udp@:53to10.0.0.1:53,,nas.lan", "", "tcp,udp@:53to10.0.0.1:53,,nas.lan", 2},
    // Single-address form.
    {"tcp@10.0.0.1", "", "tcp@:to", 0},
    {"tcp@8080", "", "tcp@:to", 0},
    {"tcp@:22", "", "tcp@:22to", 1},
    {"tcp@nas.lan:22", "参数中目标地址部分参数[nas.lan:22]格式有误", "", 0},
    {"tcp@10.0.0.1:0", "参数[tcp@10.0.0.1:0]中的目标端口部分出错:端口格式有误!端口[0]超出范围", "", 0},
    // Targets that are bare IPv6 addresses keep a port separator after them.
    {"tcp@:80to[::1]:80", "", "tcp@:80to::1:80", 1},
    {"tcp@:80to::1:80", "", "tcp@:80to::1:80", 1},
    {"tcp@:80to[::1]:", "", "tcp@:80to::1:80", 1},
    {"tcp@:80,81to[::1]:", "", "tcp@:80,81to::1:", 2},
    {"tcp@:8000-8001to[2001:db8::5]", "参数中目标地址部分参数[[2001:db8::5]]格式有误", "", 0},
    {"tcp@:8000-8001to2001:db8::5:", "", "tcp@:8000-8001to2001:db8::5:8000-8001", 2},
    {"[::1]:22", "", "tcp,udp@:22to::1:22", 2},
    {"udp6@[::1]:53,54", "", "udp6@:53,54to::1:", 2},
    {"tcp6@::1:8080to::1:8080", "", "tcp6@::1:8080to::1:8080", 1},
};

class RuleGrammar : public testing::TestWithParam<GrammarCase> {};

TEST_P(RuleGrammar, ParsesOrNamesTheFault) {
  const auto& c = GetParam();
  auto r = CreateRuleByConfigureAndOptions("", c.rule, {});
  if (*c.error) {
    ASSERT_FALSE(r.ok()) << "built as " << r->MainConfigure;
    EXPECT_EQ(c.error, r.error().Message());
    return;
  }
  ASSERT_OK(r);
  EXPECT_EQ(c.canonical, r->MainConfigure);
  EXPECT_EQ(c.proxies, r->GetProxyCount());
}

// The canonical form is what the configuration file stores: reading it back
// must give the same sub-rules and the same key again.
TEST_P(RuleGrammar, CanonicalFormParsesBackToTheSameRule) {
  const auto& c = GetParam();
  if (*c.error) return;
  auto first = createSubRuleListFromConfigure(c.rule);
  ASSERT_OK(first);
  const std::string canonical =
      CanonicalRuleString(first->RelayType, first->ListenIP, first->ListenPorts, first->TargetIP,
                          first->TargetPorts, first->BalanceTargetAddressList);
  auto again = createSubRuleListFromConfigure(canonical);
  ASSERT_OK(again) << canonical << ": " << again.error().Message();
  EXPECT_EQ(first->SubRuleList, again->SubRuleList) << canonical;
  EXPECT_EQ(canonical, CanonicalRuleString(again->RelayType, again->ListenIP, again->ListenPorts,
                                           again->TargetIP, again->TargetPorts,
                                           again->BalanceTargetAddressList));
}

INSTANTIATE_TEST_SUITE_P(Cases, RuleGrammar, testing::ValuesIn(kGrammar));

// An address that is an IP literal only up to a NUL byte is no IP literal: its
// tail would otherwise ride along in the target and change the rule's meaning
// (here into a balance rule) when its canonical form is parsed again.
TEST(RuleStrings, AnAddressWithANulByteIsRefused) {
  using namespace std::string_literals;
  const std::string rule = "tcp6@::1:8081\0[,8F9/9e80::1]:80"s;
  auto parsed = createSubRuleListFromConfigure(rule);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().Message(), "参数中目标地址部分参数["s + rule.substr(5) + "]格式有误");
  EXPECT_FALSE(createSubRuleListFromConfigure("tcp@:80to10.0.0.1\0x:80"s).ok());
}

TEST(RuleStrings, NormalFormPairsPortsByPositionPerProtocol) {
  auto r = createSubRuleListFromConfigure("tcp6,udp@[::1]:8000-8001to10.0.0.1:9100-9101");
  ASSERT_OK(r);
  EXPECT_EQ("tcp6,udp", r->RelayType);
  EXPECT_EQ("[::1]", r->ListenIP);
  EXPECT_EQ("8000-8001", r->ListenPorts);
  EXPECT_EQ("10.0.0.1", r->TargetIP);
  EXPECT_EQ("9100-9101", r->TargetPorts);
  EXPECT_FALSE(r->BalanceTargetAddressList);
  const SubRelayRule tcp6{"tcp6", "[::1]", std::vector{8000, 8001}, "10.0.0.1",
                          std::vector{9100, 9101}, std::nullopt};
  SubRelayRule udp = tcp6;
  udp.ProxyType = "udp";
  EXPECT_EQ((std::vector{tcp6, udp}), r->SubRuleList);
}

TEST(RuleStrings, BalanceFormHasOneListenPortAndNoTarget) {
  auto r = createSubRuleListFromConfigure("udp@127.0.0.1:53to10.0.0.1:53,[::1]:53,");
  ASSERT_OK(r);
  const std::vector<std::string> targets{"10.0.0.1:53", "[::1]:53", ""};
  EXPECT_EQ(targets, r->BalanceTargetAddressList);
  EXPECT_EQ("", r->TargetIP);
  EXPECT_EQ("", r->TargetPorts);
  const SubRelayRule udp{"udp", "127.0.0.1", std::vector{53}, "", std::nullopt, targets};
  EXPECT_EQ(std::vector{udp}, r->SubRuleList);
}

TEST(RuleStrings, RuleFieldsRebuildTheRuleString) {
  // The admin interface rebuilds rule strings from a rule's fields.
  RelayRule r;
  r.RelayType = "tcp,udp";
  r.ListenPorts = "80";
  r.TargetIP = "10.0.0.1";
  r.TargetPorts = "8080";
  EXPECT_EQ("tcp,udp@:80to10.0.0.1:8080", r.CreateMainConfigure());
  r.TargetPorts = "80";
  EXPECT_EQ("tcp,udp@:80to10.0.0.1", r.CreateMainConfigure());
  r.TargetIP = "fe80::1";
  EXPECT_EQ("tcp,udp@:80tofe80::1:80", r.CreateMainConfigure());
  r.BalanceTargetAddressList = std::vector<std::string>{};
  EXPECT_EQ("tcp,udp@:80tofe80::1:80", r.CreateMainConfigure());
  r.BalanceTargetAddressList = std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"};
  EXPECT_EQ("tcp,udp@:80to10.0.0.1:80,10.0.0.2:80", r.CreateMainConfigure());
}

}  // namespace
}  // namespace tarnwick::rule
