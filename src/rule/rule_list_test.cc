#include "rule/rule_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "config/store.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "loopback.h"
#include "rule/testing/scoped_rule_list.h"

namespace tarnwick::rule {
namespace {

namespace fs = std::filesystem;

using tarnwick::testing::BindLoopback;
using tarnwick::testing::TcpListening;

// n distinct ports that are free on 127.0.0.1 for TCP and UDP alike.
std::vector<int> freePorts(size_t n) { return tarnwick::testing::FreePorts(n, true); }

bool udpBound(int port) {
  const int fd = BindLoopback(SOCK_DGRAM, port);
  if (fd >= 0) close(fd);
  return fd < 0;
}

std::string portList(const std::vector<int>& ports) {
  std::string s;
  for (int p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
  return s;
}

// A TCP rule on 127.0.0.1 with one proxy per port, relaying nowhere useful.
RelayRule tcpRule(const std::vector<int>& ports, const std::string& from,
                  const std::string& name = "") {
  auto r = CreateRuleByConfigureAndOptions(
      name, core::Sprintf("tcp@127.0.0.1:%sto127.0.0.1", portList(ports)), {});
  EXPECT_OK(r);
  r->From = from;
  return *r;
}

class RuleList : public tarnwick::testing::ScratchRulesTest {
 protected:
  RuleList() : ScratchRulesTest("rule_list") {}
  void SetUp() override {
    ScratchRulesTest::SetUp();
    base::globalProxyCountLimit = base::kDefaultGlobalProxyCountLimit;
    UseDefaultsWithFile();
  }

  // The rule entries as the configuration file holds them: name, rule string, enable.
  std::vector<std::string> fileRules() {
    std::ifstream in(dir_ / "tarnwick.json");
    std::stringstream text;
    text << in.rdbuf();
    auto c = config::ParseProgramConfigure(text.str());
    EXPECT_OK(c);
    std::vector<std::string> out;
    if (c.ok() && c->RelayRuleList) {
      for (const auto& e : *c->RelayRuleList) {
        out.push_back(core::Sprintf("%s|%s|%s", e.Name, e.Configurestr, e.Enable ? "on" : "off"));
      }
    }
    return out;
  }

  std::vector<std::string> listKeys() {
    std::vector<std::string> keys;
    for (const auto& r : GetRelayRuleList().Rules) keys.push_back(r.MainConfigure);
    return keys;
  }
};

TEST_F(RuleList, AddKeepsFirstOfEachKeyAndReportsEveryDuplicate) {
  const auto ports = freePorts(2);
  const RelayRule a = tcpRule({ports[0]}, "cmd");
  const RelayRule b = tcpRule({ports[1]}, "cmd");
  const std::string line = "\n\t规则[" + a.MainConfigure + "]已存在,不再重复加入规则列表";

  auto r = AddRuleToGlobalRuleList(false, {a, b, a, a});
  EXPECT_EQ(line + line, r.Duplicates);
  EXPECT_OK(r.SaveStatus);  // nothing was written
  EXPECT_EQ((std::vector{a.MainConfigure, b.MainConfigure}), listKeys());

  r = AddRuleToGlobalRuleList(false, {b});
  EXPECT_EQ("\n\t规则[" + b.MainConfigure + "]已存在,不再重复加入规则列表", r.Duplicates);

  // Adding starts nothing and writes nothing when not asked to.
  EXPECT_FALSE(TcpListening(ports[0]));
  EXPECT_EQ(0, GetGlobalEnableProxyCount());
  EXPECT_TRUE(fileRules().empty());
}

TEST_F(RuleList, AddFromTheAdminInterfaceWritesTheFileAndStopsThere) {
  const auto ports = freePorts(3);
  const RelayRule web1 = tcpRule({ports[0]}, "web", "one");
  const RelayRule web2 = tcpRule({ports[1]}, "web", "two");
  const RelayRule cmd = tcpRule({ports[2]}, "cmd");

  // A command-line rule is never written, so the call goes on past it.
  auto r = AddRuleToGlobalRuleList(true, {cmd, web1, web2});
  EXPECT_EQ("", r.Duplicates);
  EXPECT_OK(r.SaveStatus);
  EXPECT_EQ((std::vector{cmd.MainConfigure, web1.MainConfigure}), listKeys());
  EXPECT_EQ(std::vector<std::string>{"one|" + web1.MainConfigure + "|off"}, fileRules());

  // The write's failure comes back as its status; the rule stays added.
  fs::remove_all(dir_);
  r = AddRuleToGlobalRuleList(true, {web2});
  EXPECT_EQ("", r.Duplicates);
  ASSERT_FALSE(r.SaveStatus.ok());
  EXPECT_NE("", r.SaveStatus.error().Message());
  EXPECT_EQ(3u, listKeys().size());
}

TEST_F(RuleList, EnableAndDisableOpenAndCloseTheRulesPorts) {
  const auto ports = freePorts(2);
  const RelayRule rule = tcpRule(ports, "web", "pair");
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {rule}).Duplicates.empty());
  EXPECT_FALSE(TcpListening(ports[0]));

  auto on = EnableRelayRuleByKey(rule.MainConfigure);
  ASSERT_OK(on);
  EXPECT_EQ("pair", on->Name);
  EXPECT_EQ(rule.MainConfigure, on->MainConfigure);
  EXPECT_TRUE(on->IsEnable);
  EXPECT_TRUE(on->Saved);
  EXPECT_TRUE(TcpListening(ports[0]));
  EXPECT_TRUE(TcpListening(ports[1]));
  EXPECT_EQ(2, GetGlobalEnableProxyCount());
  EXPECT_EQ(std::vector<std::string>{"pair|" + rule.MainConfigure + "|on"}, fileRules());

  // Again: the proxies already listen, nothing changes.
  ASSERT_OK(EnableRelayRuleByKey(rule.MainConfigure));
  EXPECT_TRUE(TcpListening(ports[0]));

  auto off = DisableRelayRuleByKey(rule.MainConfigure);
  ASSERT_OK(off);
  EXPECT_FALSE(off->IsEnable);
  EXPECT_FALSE(TcpListening(ports[0]));
  EXPECT_FALSE(TcpListening(ports[1]));
  EXPECT_EQ(0, GetGlobalEnableProxyCount());
  EXPECT_EQ(std::vector<std::string>{"pair|" + rule.MainConfigure + "|off"}, fileRules());

  // Switching still works when the file cannot be written; only Saved tells.
  fs::remove_all(dir_);
  on = EnableRelayRuleByKey(rule.MainConfigure);
  ASSERT_OK(on);
  EXPECT_FALSE(on->Saved);
  EXPECT_TRUE(TcpListening(ports[0]));
  ASSERT_OK(DisableRelayRuleByKey(rule.MainConfigure));
}

// A switched-off rule holds its record only: no proxy exists until it is
// first switched on, yet it lists and counts as before, and once built its
// proxies (and their counters) stay with it through later switching.
TEST_F(RuleList, ASwitchedOffRuleBuildsNoProxyUntilSwitchedOn) {
  const auto ports = freePorts(1);
  auto r = CreateRuleByConfigureAndOptions(
      "lazy", core::Sprintf("tcp,udp@127.0.0.1:%dto127.0.0.1:9", ports[0]), {});
  ASSERT_OK(r);
  r->From = "web";
  const std::string key = r->MainConfigure;
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {*r}).Duplicates.empty());
  ASSERT_TRUE(r->proxyList);
  EXPECT_TRUE(r->proxyList->empty());
  EXPECT_EQ(2, r->GetProxyCount());
  const std::string tcpKey = core::Sprintf("tcp@127.0.0.1:%d", ports[0]);
  const std::string udpKey = core::Sprintf("udp@127.0.0.1:%d", ports[0]);
  const std::vector<RelayRuleProxyInfo> stopped{{tcpKey, 0, 0, 0, false, "", {}}, {udpKey, 0, 0, 0, false, "", {}}};
  EXPECT_EQ(stopped, GetRelayRuleList().ProxyInfo[key]);
  EXPECT_EQ(0, GetGlobalEnableProxyCount());
  ASSERT_OK(DisableRelayRuleByKey(key));
  EXPECT_TRUE(r->proxyList->empty()) << "switching off builds nothing";

  ASSERT_OK(EnableRelayRuleByKey(key));
  ASSERT_EQ(2u, r->proxyList->size()) << "built in the list every copy shares";
  const ProxyList built = *r->proxyList;
  EXPECT_TRUE(TcpListening(ports[0]));
  EXPECT_TRUE(udpBound(ports[0]));
  EXPECT_EQ(2, GetGlobalEnableProxyCount());
  (*r->proxyList)[0]->ReceiveDataCallback(7);

  ASSERT_OK(DisableRelayRuleByKey(key));
  EXPECT_FALSE(TcpListening(ports[0]));
  EXPECT_FALSE(udpBound(ports[0]));
  EXPECT_EQ((std::vector<RelayRuleProxyInfo>{{tcpKey, 0, 7, 0, false, "", {}}, {udpKey, 0, 0, 0, false, "", {}}}),
            GetRelayRuleList().ProxyInfo[key]);
  ASSERT_OK(EnableRelayRuleByKey(key));
  EXPECT_EQ(built, *r->proxyList);
  EXPECT_TRUE(TcpListening(ports[0]));
  ASSERT_OK(DisableRelayRuleByKey(key));
}

// The list keeps most records without the fields their rule string gives
// again; whatever it hands out must be the record as it was added.
TEST_F(RuleList, KeptRecordsComeBackWhole) {
  for (const char* rule :
       {"", "tcp@:80,,81to10.0.0.1", "tcp6@::1:8080to[fe80::1]:80", "tcp@:8080to10.0.0.1:80,10.0.0.2:80",
        "udp@:53to10.0.0.1:53,,10.0.0.2:53", "192.168.1.9:22", "tcp@10.0.0.1", "udp@53to10.0.0.1:5353",
        "tcp@[::1]:80to10.0.0.1", "tcp@:80tonas.lan", "tcp6,tcp4,udp4@10.0.0.9:7000-7002to10.0.0.1:8000-8002",
        "tcp@:80to::1", "tcp@:80-81to::1:90-91", "udp6@:53to[fe80::1]:53"}) {
    SCOPED_TRACE(rule);
    RelayRuleOptions options;
    options.SafeMode = "whitelist";
    auto r = CreateRuleByConfigureAndOptions("n", rule, options);
    ASSERT_OK(r);
    r->From = "web";
    ASSERT_TRUE(AddRuleToGlobalRuleList(false, {*r}).Duplicates.empty());
    const auto listing = GetRelayRuleList();
    ASSERT_EQ(1u, listing.Rules.size());
    EXPECT_EQ(core::jsonrec::Write(*r), core::jsonrec::Write(listing.Rules[0]));
    EXPECT_EQ(ProxyRows(*r), listing.ProxyInfo.at(r->MainConfigure));
    EXPECT_EQ(r->GetProxyCount(), listing.Rules[0].GetProxyCount());
    auto on = EnableRelayRuleByKey(r->MainConfigure);
    ASSERT_OK(on);
    EXPECT_EQ(r->SubRuleList, on->SubRuleList);
    ASSERT_OK(DisableRelayRuleByKey(r->MainConfigure));
    ASSERT_OK(DeleteGlobalRuleByKey(r->MainConfigure));
  }
}

// The duplicate check follows every change of the keys in the list.
TEST_F(RuleList, DuplicatesAreFoundAfterAlterAndDelete) {
  const auto ports = freePorts(3);
  const RelayRule a = tcpRule({ports[0]}, "cmd");
  const RelayRule b = tcpRule({ports[1]}, "cmd");
  const RelayRule c = tcpRule({ports[2]}, "cmd");
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {a, b}).Duplicates.empty());
  ASSERT_OK(AlterRuleInGlobalRuleListByKey(a.MainConfigure, c));
  EXPECT_EQ("\n\t规则[" + c.MainConfigure + "]已存在,不再重复加入规则列表",
            AddRuleToGlobalRuleList(false, {c}).Duplicates);
  ASSERT_TRUE(AlterRuleInGlobalRuleListByKey(b.MainConfigure, c).ok());  // two rules keyed c now
  ASSERT_OK(DeleteGlobalRuleByKey(c.MainConfigure));
  EXPECT_FALSE(AddRuleToGlobalRuleList(false, {c}).Duplicates.empty()) << "one rule keyed c is left";
  EXPECT_TRUE(AddRuleToGlobalRuleList(false, {a, b}).Duplicates.empty());
  EXPECT_EQ((std::vector<std::string>{c.MainConfigure, a.MainConfigure, b.MainConfigure}), listKeys());
}

TEST_F(RuleList, UnknownKeysAreNamedAndChangeNothing) {
  EXPECT_EQ("规则[tcp@:1to]不存在,开启失败", EnableRelayRuleByKey("tcp@:1to").error().Message());
  EXPECT_EQ("规则[tcp@:1to]不存在,停用失败", DisableRelayRuleByKey("tcp@:1to").error().Message());
  EXPECT_EQ("修改转发规则失败,规则[tcp@:1to]不存在",
            AlterRuleInGlobalRuleListByKey("tcp@:1to", RelayRule{}).error().Message());
  auto del = DeleteGlobalRuleByKey("tcp@:1to");  // no list yet: nothing to find
  ASSERT_OK(del);
  EXPECT_TRUE(*del);

  const auto ports = freePorts(1);
  const RelayRule rule = tcpRule(ports, "web");
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {rule}).Duplicates.empty());
  EXPECT_EQ("relayRule[tcp@:1to]no found,delete failed",
            DeleteGlobalRuleByKey("tcp@:1to").error().Message());
  EXPECT_FALSE(AlterRuleInGlobalRuleListByKey("tcp@:1to", tcpRule({1}, "web")).ok());
  EXPECT_EQ(std::vector{rule.MainConfigure}, listKeys());
}

TEST_F(RuleList, AlterStopsTheOldRuleAndKeepsItsPlace) {
  const auto ports = freePorts(4);
  const RelayRule a = tcpRule({ports[0]}, "web", "a");
  const RelayRule b = tcpRule({ports[1]}, "web", "b");
  const RelayRule c = tcpRule({ports[2]}, "web", "c");
  for (const auto& r : {a, b, c}) ASSERT_TRUE(AddRuleToGlobalRuleList(true, {r}).Duplicates.empty());
  ASSERT_OK(EnableRelayRuleByKey(b.MainConfigure));
  ASSERT_TRUE(TcpListening(ports[1]));

  const RelayRule b2 = tcpRule({ports[3]}, "web", "b2");
  auto saved = AlterRuleInGlobalRuleListByKey(b.MainConfigure, b2);
  ASSERT_OK(saved);
  EXPECT_TRUE(*saved);
  EXPECT_FALSE(TcpListening(ports[1]));
  EXPECT_FALSE(TcpListening(ports[3]));  // disabled until enabled
  EXPECT_EQ((std::vector{a.MainConfigure, b2.MainConfigure, c.MainConfigure}), listKeys());
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", "b2|" + b2.MainConfigure + "|off",
                                      "c|" + c.MainConfigure + "|off"}),
            fileRules());

  fs::remove_all(dir_);
  saved = AlterRuleInGlobalRuleListByKey(b2.MainConfigure, b);
  ASSERT_OK(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ((std::vector{a.MainConfigure, b.MainConfigure, c.MainConfigure}), listKeys());
}

TEST_F(RuleList, DeleteKeepsTheOrderOfTheRest) {
  const auto ports = freePorts(3);
  const RelayRule a = tcpRule({ports[0]}, "web", "a");
  const RelayRule b = tcpRule({ports[1]}, "web", "b");
  const RelayRule c = tcpRule({ports[2]}, "web", "c");
  for (const auto& r : {a, b, c}) ASSERT_TRUE(AddRuleToGlobalRuleList(true, {r}).Duplicates.empty());
  ASSERT_OK(EnableRelayRuleByKey(b.MainConfigure));

  auto saved = DeleteGlobalRuleByKey(b.MainConfigure);
  ASSERT_OK(saved);
  EXPECT_TRUE(*saved);
  EXPECT_EQ((std::vector{a.MainConfigure, c.MainConfigure}), listKeys());
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", "c|" + c.MainConfigure + "|off"}),
            fileRules());
  // Deleting does not stop proxies; the admin interface disables first.
  EXPECT_TRUE(TcpListening(ports[1]));
  RelayRule(b).Disable();  // the copy shares the proxies
  EXPECT_FALSE(TcpListening(ports[1]));
}

TEST_F(RuleList, CommandLineRulesStayOutOfTheFileUntilAltered) {
  const auto ports = freePorts(3);
  const RelayRule cmd = tcpRule({ports[0]}, "cmd");
  const RelayRule web = tcpRule({ports[1]}, "web", "w");
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {cmd}).Duplicates.empty());
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {web}).Duplicates.empty());

  ASSERT_OK(EnableRelayRuleByKey(cmd.MainConfigure));
  ASSERT_OK(DisableRelayRuleByKey(cmd.MainConfigure));
  EXPECT_EQ(std::vector<std::string>{"w|" + web.MainConfigure + "|off"}, fileRules());

  const RelayRule altered = tcpRule({ports[2]}, "web", "was cmd");
  ASSERT_OK(AlterRuleInGlobalRuleListByKey(cmd.MainConfigure, altered));
  EXPECT_EQ((std::vector<std::string>{"was cmd|" + altered.MainConfigure + "|off",
                                      "w|" + web.MainConfigure + "|off"}),
            fileRules());
}

TEST_F(RuleList, RefusedFileEntriesSurviveEveryRuleChangeInTheirPlace) {
  const auto ports = freePorts(4);
  const RelayRule a = tcpRule({ports[0]}, "configureFile", "a");
  const RelayRule b = tcpRule({ports[1]}, "configureFile", "b");
  const RelayRule cmd = tcpRule({ports[2]}, "cmd");
  config::ConfigureRelayRule hostTarget{"nas", "tcp@:80tonas.lan:80", true, {}};
  config::ConfigureRelayRule badProtocol{"", "sctp@:1to2", false, {}};
  badProtocol.Options.UDPPackageSize = 9000;
  badProtocol.Options.SafeMode = "whitelist";

  // The file held: a, nas, b, the sctp entry; the command line one rule.
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {cmd}).Duplicates.empty());
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {a}).Duplicates.empty());
  KeepRefusedRuleEntry(hostTarget);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {b}).Duplicates.empty());
  KeepRefusedRuleEntry(badProtocol);
  EXPECT_EQ((std::vector{cmd.MainConfigure, a.MainConfigure, b.MainConfigure}), listKeys());

  const std::string nasLine = "nas|tcp@:80tonas.lan:80|on";
  const std::string sctpLine = "|sctp@:1to2|off";
  ASSERT_OK(DisableRelayRuleByKey(a.MainConfigure));
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", nasLine,
                                      "b|" + b.MainConfigure + "|off", sctpLine}),
            fileRules());
  const auto entries = *config::GetProgramConfigure().RelayRuleList;
  EXPECT_EQ(badProtocol, entries.back()) << "kept as it was, options included";

  ASSERT_OK(DeleteGlobalRuleByKey(a.MainConfigure));
  EXPECT_EQ((std::vector<std::string>{nasLine, "b|" + b.MainConfigure + "|off", sctpLine}),
            fileRules());

  const RelayRule b2 = tcpRule({ports[3]}, "web", "b2");
  ASSERT_OK(AlterRuleInGlobalRuleListByKey(b.MainConfigure, b2));
  const RelayRule c = tcpRule({ports[1]}, "web", "c");
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {c}).Duplicates.empty());
  EXPECT_EQ((std::vector<std::string>{nasLine, "b2|" + b2.MainConfigure + "|off", sctpLine,
                                      "c|" + c.MainConfigure + "|off"}),
            fileRules());

  ASSERT_OK(DeleteGlobalRuleByKey(cmd.MainConfigure));
  ASSERT_OK(DeleteGlobalRuleByKey(b2.MainConfigure));
  ASSERT_OK(DeleteGlobalRuleByKey(c.MainConfigure));
  EXPECT_EQ((std::vector<std::string>{nasLine, sctpLine}), fileRules());
  EXPECT_TRUE(listKeys().empty());
}

TEST_F(RuleList, ReplacingTheFileRulesKeepsCommandLineRulesAndMovesPorts) {
  const auto ports = freePorts(3);
  const RelayRule cmd = tcpRule({ports[0]}, "cmd");
  RelayRule stays = tcpRule({ports[1]}, std::string(kFromConfigureFile), "old name");
  RelayRule goes = tcpRule({ports[2]}, std::string(kFromConfigureFile), "goes");
  stays.IsEnable = goes.IsEnable = true;
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {cmd, stays, goes}).Duplicates.empty());
  EnableAllRelayRule();
  ASSERT_TRUE(TcpListening(ports[2]));

  // The port of the rule that goes is taken over by a new rule of another
  // key: it can only listen once the old proxy has stopped.
  auto takesOver = CreateRuleByConfigureAndOptions(
      "new", core::Sprintf("tcp@127.0.0.1:%dto127.0.0.2:%d", ports[2], ports[2]), {});
  ASSERT_OK(takesOver);
  takesOver->From = kFromConfigureFile;
  takesOver->IsEnable = true;
  RelayRule renamed = tcpRule({ports[1]}, std::string(kFromConfigureFile), "new name");
  renamed.IsEnable = true;
  RelayRule sameAsCmd = tcpRule({ports[0]}, std::string(kFromConfigureFile), "dup");
  bool ranUnderLock = false;
  const FileRulesChange ch = DefaultRuleList().ReplaceFileRules(
      {sameAsCmd, renamed, *takesOver}, [&] { ranUnderLock = true; });

  EXPECT_TRUE(ranUnderLock);
  EXPECT_EQ(std::vector{takesOver->MainConfigure}, ch.Added);
  EXPECT_EQ(std::vector{renamed.MainConfigure}, ch.Changed);  // renamed only: proxies kept
  EXPECT_EQ(std::vector{goes.MainConfigure}, ch.Removed);
  EXPECT_EQ(std::vector{cmd.MainConfigure}, ch.Duplicates);
  EXPECT_EQ(0, ch.Unchanged);
  EXPECT_EQ((std::vector{cmd.MainConfigure, renamed.MainConfigure, takesOver->MainConfigure}), listKeys());
  EXPECT_TRUE(TcpListening(ports[0]));
  EXPECT_TRUE(TcpListening(ports[1]));
  EXPECT_TRUE(TcpListening(ports[2]));
  const auto listing = GetRelayRuleList();
  EXPECT_EQ("new name", listing.Rules[1].Name);
  EXPECT_TRUE(listing.ProxyInfo.at(takesOver->MainConfigure)[0].Listening);
  EXPECT_TRUE(fileRules().empty()) << "a reload writes nothing";
}

TEST_F(RuleList, ListingShowsLiveFiguresPerProxy) {
  auto empty = GetRelayRuleList();
  EXPECT_TRUE(empty.Rules.empty());
  EXPECT_TRUE(empty.ProxyInfo.empty());

  // An echo target behind a relayed port.
  const auto ports = freePorts(2);
  const int echo = BindLoopback(SOCK_STREAM, ports[1]);
  ASSERT_GE(echo, 0);
  ASSERT_EQ(0, listen(echo, 4));
  std::thread echoer([echo] {
    const int c = accept(echo, nullptr, nullptr);
    char buf[64];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) write(c, buf, n);
    close(c);
  });

  auto r = CreateRuleByConfigureAndOptions(
      "echo", core::Sprintf("tcp,udp@127.0.0.1:%dto127.0.0.1:%d", ports[0], ports[1]), {});
  ASSERT_OK(r);
  r->From = "web";
  const std::string key = r->MainConfigure;
  ASSERT_EQ(2, r->GetProxyCount());
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {*r}).Duplicates.empty());
  ASSERT_OK(EnableRelayRuleByKey(key));
  EXPECT_EQ(key, (*r->proxyList)[0]->FromRule());
  EXPECT_TRUE(udpBound(ports[0]));

  const int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ports[0]));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(5, write(c, "hello", 5));
  char back[5];
  ASSERT_EQ(5, read(c, back, 5));
  shutdown(c, SHUT_WR);
  while (read(c, back, sizeof back) > 0) {
  }
  close(c);
  echoer.join();
  close(echo);

  const std::string tcpKey = core::Sprintf("tcp@127.0.0.1:%d", ports[0]);
  const std::string udpKey = core::Sprintf("udp@127.0.0.1:%d", ports[0]);
  RelayRuleListing listing;
  for (int i = 0; i < 500; ++i) {  // the connection ends on the relay's own threads
    listing = GetRelayRuleList();
    const auto& row = listing.ProxyInfo[key][0];
    if (row.CurrentConnections == 0 && row.TrafficIn == 5 && row.TrafficOut == 5) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(1u, listing.Rules.size());
  EXPECT_EQ("echo", listing.Rules[0].Name);
  EXPECT_TRUE(listing.Rules[0].IsEnable);
  EXPECT_EQ((std::vector<RelayRuleProxyInfo>{{tcpKey, 0, 5, 5, true, "", {}}, {udpKey, 0, 0, 0, true, "", {}}}),
            listing.ProxyInfo[key]);
}

TEST_F(RuleList, ListingHasAnEmptyRowListForARuleWithoutProxies) {
  auto r = CreateRuleByConfigureAndOptions("", "tcp@10.0.0.1", {});
  ASSERT_OK(r);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {*r}).Duplicates.empty());
  const auto listing = GetRelayRuleList();
  ASSERT_EQ(1u, listing.ProxyInfo.count("tcp@:to"));
  EXPECT_TRUE(listing.ProxyInfo.at("tcp@:to").empty());
}

// Start-up: which rules EnableAllRelayRule starts under the proxy-count limit.
class EnableAll : public RuleList {
 protected:
  RelayRule makeRule(const std::string& protocols, const std::vector<int>& ports,
                 const std::string& from, bool enable) {
    auto r = CreateRuleByConfigureAndOptions(
        "", core::Sprintf("%s@127.0.0.1:%sto127.0.0.1", protocols, portList(ports)), {});
    EXPECT_OK(r);
    r->From = from;
    r->IsEnable = enable;
    return *r;
  }
  bool started(const std::string& key) {
    for (const auto& r : GetRelayRuleList().Rules) {
      if (r.MainConfigure == key) return r.Started();
    }
    return false;
  }
};

// One start-up: the rules in list order, each with its protocols, number of
// ports, origin and Enable mark; `running` ones are switched on from the admin
// interface before start-up runs (it may do so meanwhile).
struct StartupRule {
  const char* protocols;
  int ports;
  std::string_view from;
  bool enable;
  bool running;
  bool starts;         // expected: started, its first and last TCP ports listening
  int enabledAfter;    // expected Enable mark afterwards, -1: not checked
};
struct EnableAllCase {
  const char* name;
  int64_t limit;  // 0: the default limit
  std::vector<StartupRule> rules;
  int64_t proxies;  // expected GetGlobalEnableProxyCount, -1: not checked
};

TEST_F(EnableAll, WhichRulesStartUnderTheProxyCountLimit) {
  const std::string_view kFile = kFromConfigureFile, kCmd = kFromCmd, kWeb = "web";
  const EnableAllCase cases[] = {
      // 70 proxies (tcp and udp on 35 ports) fit under 128, counted once.
      {"a file rule that fits starts once under the default limit", 0,
       {{"tcp,udp", 35, kFile, true, false, true, -1}}, -1},
      {"a large command-line rule starts under the default limit", 0,
       {{"tcp,udp", 35, kCmd, false, false, true, -1}}, -1},
      {"command-line rules start in order while they fit", 10,
       {{"tcp", 6, kCmd, false, false, true, -1}, {"tcp", 5, kCmd, false, false, false, -1}}, 6},
      {"only due rules start and a rule that does not fit keeps its mark", 10,
       {{"tcp", 6, kFile, true, false, true, 1},
        {"tcp", 6, kFile, true, false, false, 1},  // 6 + 6 > 10
        {"tcp", 1, kFile, false, false, false, 0},
        {"tcp", 1, kWeb, true, false, false, 1},
        {"tcp", 1, kFile, true, false, true, 1}},  // 6 + 1 fits after the one that did not
       -1},
      {"rules already running count against the limit", 10,
       {{"tcp", 6, kWeb, false, true, true, -1}, {"tcp", 5, kCmd, false, false, false, -1}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRuleList();
    base::globalProxyCountLimit = c.limit ? c.limit : base::kDefaultGlobalProxyCountLimit;
    int total = 0;
    for (const auto& r : c.rules) total += r.ports;
    const auto ports = freePorts(static_cast<size_t>(total));
    std::vector<RelayRule> rules;
    std::vector<std::vector<int>> rulePorts;
    size_t next = 0;
    for (const auto& r : c.rules) {
      rulePorts.emplace_back(ports.begin() + next, ports.begin() + next + r.ports);
      next += r.ports;
      rules.push_back(makeRule(r.protocols, rulePorts.back(), std::string(r.from), r.enable));
    }
    ASSERT_TRUE(AddRuleToGlobalRuleList(false, rules).Duplicates.empty());
    for (size_t i = 0; i < rules.size(); ++i) {
      if (c.rules[i].running) ASSERT_OK(EnableRelayRuleByKey(rules[i].MainConfigure));
    }
    EnableAllRelayRule();
    for (size_t i = 0; i < rules.size(); ++i) {
      const StartupRule& want = c.rules[i];
      const std::string& key = rules[i].MainConfigure;
      EXPECT_EQ(want.starts, started(key)) << key;
      EXPECT_EQ(want.starts, TcpListening(rulePorts[i].front())) << key;
      EXPECT_EQ(want.starts, TcpListening(rulePorts[i].back())) << key;
      if (want.starts && std::string_view(want.protocols).find("udp") != std::string_view::npos)
        EXPECT_TRUE(udpBound(rulePorts[i].back())) << key;
      if (want.enabledAfter >= 0) {
        for (const auto& r : GetRelayRuleList().Rules) {
          if (r.MainConfigure == key) EXPECT_EQ(want.enabledAfter == 1, r.IsEnable) << key;
        }
      }
    }
    if (c.proxies >= 0) EXPECT_EQ(c.proxies, GetGlobalEnableProxyCount());
  }
}

}  // namespace
}  // namespace tarnwick::rule
