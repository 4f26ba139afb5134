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
#include "core/log.h"

namespace tarnwick::rule {
namespace {

namespace fs = std::filesystem;

// A socket bound to 127.0.0.1:port, or -1.
int bindLoopback(int type, int port) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// n distinct ports that are free on 127.0.0.1 for TCP and UDP alike.
std::vector<int> freePorts(size_t n) {
  std::vector<int> fds;
  std::vector<int> ports;
  while (ports.size() < n) {
    const int t = bindLoopback(SOCK_STREAM, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    fds.push_back(t);
    const int u = bindLoopback(SOCK_DGRAM, port);
    if (u < 0) continue;
    fds.push_back(u);
    ports.push_back(port);
  }
  for (int fd : fds) close(fd);
  return ports;
}

bool tcpListening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool udpBound(int port) {
  const int fd = bindLoopback(SOCK_DGRAM, port);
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
  EXPECT_TRUE(r.ok()) << r.error().Message();
  r->From = from;
  return *r;
}

class RuleList : public testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    ResetGlobalRuleListForTest();
    base::globalProxyCountLimit = base::kDefaultGlobalProxyCountLimit;
    dir_ = fs::temp_directory_path() /
           ("rule_list_test." + std::to_string(getpid()) + "." +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config::ResetStoreForTest();
    ASSERT_FALSE(config::Read((dir_ / "tarnwick.json").string()).ok());  // missing: defaults
    config::LoadDefault(-1, 16601, -1);
    ASSERT_TRUE(config::Save().ok());
  }
  void TearDown() override {
    ResetGlobalRuleListForTest();
    fs::remove_all(dir_);
  }

  // The rule entries as the configuration file holds them: name, rule string, enable.
  std::vector<std::string> fileRules() {
    std::ifstream in(dir_ / "tarnwick.json");
    std::stringstream text;
    text << in.rdbuf();
    auto c = config::ParseProgramConfigure(text.str());
    EXPECT_TRUE(c.ok()) << c.error().Message();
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

  fs::path dir_;
};

TEST_F(RuleList, AddKeepsFirstOfEachKeyAndReportsEveryDuplicate) {
  const auto ports = freePorts(2);
  const RelayRule a = tcpRule({ports[0]}, "cmd");
  const RelayRule b = tcpRule({ports[1]}, "cmd");
  const std::string line = "\n\t规则[" + a.MainConfigure + "]已存在,不再重复加入规则列表";

  auto r = AddRuleToGlobalRuleList(false, {a, b, a, a});
  EXPECT_EQ(line + line, r.Duplicates);
  EXPECT_TRUE(r.SaveStatus.ok());  // nothing was written
  EXPECT_EQ((std::vector{a.MainConfigure, b.MainConfigure}), listKeys());

  r = AddRuleToGlobalRuleList(false, {b});
  EXPECT_EQ("\n\t规则[" + b.MainConfigure + "]已存在,不再重复加入规则列表", r.Duplicates);

  // Adding starts nothing and writes nothing when not asked to.
  EXPECT_FALSE(tcpListening(ports[0]));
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
  EXPECT_TRUE(r.SaveStatus.ok()) << r.SaveStatus.error().Message();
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
  EXPECT_FALSE(tcpListening(ports[0]));

  auto on = EnableRelayRuleByKey(rule.MainConfigure);
  ASSERT_TRUE(on.ok()) << on.error().Message();
  EXPECT_EQ("pair", on->Name);
  EXPECT_EQ(rule.MainConfigure, on->MainConfigure);
  EXPECT_TRUE(on->IsEnable);
  EXPECT_TRUE(on->Saved);
  EXPECT_TRUE(tcpListening(ports[0]));
  EXPECT_TRUE(tcpListening(ports[1]));
  EXPECT_EQ(2, GetGlobalEnableProxyCount());
  EXPECT_EQ(std::vector<std::string>{"pair|" + rule.MainConfigure + "|on"}, fileRules());

  // Again: the proxies already listen, nothing changes.
  ASSERT_TRUE(EnableRelayRuleByKey(rule.MainConfigure).ok());
  EXPECT_TRUE(tcpListening(ports[0]));

  auto off = DisableRelayRuleByKey(rule.MainConfigure);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->IsEnable);
  EXPECT_FALSE(tcpListening(ports[0]));
  EXPECT_FALSE(tcpListening(ports[1]));
  EXPECT_EQ(0, GetGlobalEnableProxyCount());
  EXPECT_EQ(std::vector<std::string>{"pair|" + rule.MainConfigure + "|off"}, fileRules());

  // Switching still works when the file cannot be written; only Saved tells.
  fs::remove_all(dir_);
  on = EnableRelayRuleByKey(rule.MainConfigure);
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(on->Saved);
  EXPECT_TRUE(tcpListening(ports[0]));
  ASSERT_TRUE(DisableRelayRuleByKey(rule.MainConfigure).ok());
}

TEST_F(RuleList, UnknownKeysAreNamedAndChangeNothing) {
  EXPECT_EQ("规则[tcp@:1to]不存在,开启失败", EnableRelayRuleByKey("tcp@:1to").error().Message());
  EXPECT_EQ("规则[tcp@:1to]不存在,停用失败", DisableRelayRuleByKey("tcp@:1to").error().Message());
  EXPECT_EQ("修改转发规则失败,规则[tcp@:1to]不存在",
            AlterRuleInGlobalRuleListByKey("tcp@:1to", RelayRule{}).error().Message());
  auto del = DeleteGlobalRuleByKey("tcp@:1to");  // no list yet: nothing to find
  ASSERT_TRUE(del.ok());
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
  ASSERT_TRUE(EnableRelayRuleByKey(b.MainConfigure).ok());
  ASSERT_TRUE(tcpListening(ports[1]));

  const RelayRule b2 = tcpRule({ports[3]}, "web", "b2");
  auto saved = AlterRuleInGlobalRuleListByKey(b.MainConfigure, b2);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(*saved);
  EXPECT_FALSE(tcpListening(ports[1]));
  EXPECT_FALSE(tcpListening(ports[3]));  // disabled until enabled
  EXPECT_EQ((std::vector{a.MainConfigure, b2.MainConfigure, c.MainConfigure}), listKeys());
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", "b2|" + b2.MainConfigure + "|off",
                                      "c|" + c.MainConfigure + "|off"}),
            fileRules());

  fs::remove_all(dir_);
  saved = AlterRuleInGlobalRuleListByKey(b2.MainConfigure, b);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(*saved);
  EXPECT_EQ((std::vector{a.MainConfigure, b.MainConfigure, c.MainConfigure}), listKeys());
}

TEST_F(RuleList, DeleteKeepsTheOrderOfTheRest) {
  const auto ports = freePorts(3);
  const RelayRule a = tcpRule({ports[0]}, "web", "a");
  const RelayRule b = tcpRule({ports[1]}, "web", "b");
  const RelayRule c = tcpRule({ports[2]}, "web", "c");
  for (const auto& r : {a, b, c}) ASSERT_TRUE(AddRuleToGlobalRuleList(true, {r}).Duplicates.empty());
  ASSERT_TRUE(EnableRelayRuleByKey(b.MainConfigure).ok());

  auto saved = DeleteGlobalRuleByKey(b.MainConfigure);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(*saved);
  EXPECT_EQ((std::vector{a.MainConfigure, c.MainConfigure}), listKeys());
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", "c|" + c.MainConfigure + "|off"}),
            fileRules());
  // Deleting does not stop proxies; the admin interface disables first.
  EXPECT_TRUE(tcpListening(ports[1]));
  RelayRule(b).Disable();  // the copy shares the proxies
  EXPECT_FALSE(tcpListening(ports[1]));
}

TEST_F(RuleList, CommandLineRulesStayOutOfTheFileUntilAltered) {
  const auto ports = freePorts(3);
  const RelayRule cmd = tcpRule({ports[0]}, "cmd");
  const RelayRule web = tcpRule({ports[1]}, "web", "w");
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {cmd}).Duplicates.empty());
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {web}).Duplicates.empty());

  ASSERT_TRUE(EnableRelayRuleByKey(cmd.MainConfigure).ok());
  ASSERT_TRUE(DisableRelayRuleByKey(cmd.MainConfigure).ok());
  EXPECT_EQ(std::vector<std::string>{"w|" + web.MainConfigure + "|off"}, fileRules());

  const RelayRule altered = tcpRule({ports[2]}, "web", "was cmd");
  ASSERT_TRUE(AlterRuleInGlobalRuleListByKey(cmd.MainConfigure, altered).ok());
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
  ASSERT_TRUE(DisableRelayRuleByKey(a.MainConfigure).ok());
  EXPECT_EQ((std::vector<std::string>{"a|" + a.MainConfigure + "|off", nasLine,
                                      "b|" + b.MainConfigure + "|off", sctpLine}),
            fileRules());
  const auto entries = *config::GetProgramConfigure().RelayRuleList;
  EXPECT_EQ(badProtocol, entries.back()) << "kept as it was, options included";

  ASSERT_TRUE(DeleteGlobalRuleByKey(a.MainConfigure).ok());
  EXPECT_EQ((std::vector<std::string>{nasLine, "b|" + b.MainConfigure + "|off", sctpLine}),
            fileRules());

  const RelayRule b2 = tcpRule({ports[3]}, "web", "b2");
  ASSERT_TRUE(AlterRuleInGlobalRuleListByKey(b.MainConfigure, b2).ok());
  const RelayRule c = tcpRule({ports[1]}, "web", "c");
  ASSERT_TRUE(AddRuleToGlobalRuleList(true, {c}).Duplicates.empty());
  EXPECT_EQ((std::vector<std::string>{nasLine, "b2|" + b2.MainConfigure + "|off", sctpLine,
                                      "c|" + c.MainConfigure + "|off"}),
            fileRules());

  ASSERT_TRUE(DeleteGlobalRuleByKey(cmd.MainConfigure).ok());
  ASSERT_TRUE(DeleteGlobalRuleByKey(b2.MainConfigure).ok());
  ASSERT_TRUE(DeleteGlobalRuleByKey(c.MainConfigure).ok());
  EXPECT_EQ((std::vector<std::string>{nasLine, sctpLine}), fileRules());
  EXPECT_TRUE(listKeys().empty());
}

TEST_F(RuleList, ListingShowsLiveFiguresPerProxy) {
  auto empty = GetRelayRuleList();
  EXPECT_TRUE(empty.Rules.empty());
  EXPECT_TRUE(empty.ProxyInfo.empty());

  // An echo target behind a relayed port.
  const auto ports = freePorts(2);
  const int echo = bindLoopback(SOCK_STREAM, ports[1]);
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
  ASSERT_TRUE(r.ok());
  r->From = "web";
  const std::string key = r->MainConfigure;
  ASSERT_EQ(2, r->GetProxyCount());
  EXPECT_EQ(key, (*r->proxyList)[0]->FromRule());
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {*r}).Duplicates.empty());
  ASSERT_TRUE(EnableRelayRuleByKey(key).ok());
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
  EXPECT_EQ((std::vector<RelayRuleProxyInfo>{{tcpKey, 0, 5, 5, true, ""}, {udpKey, 0, 0, 0, true, ""}}),
            listing.ProxyInfo[key]);
}

TEST_F(RuleList, ListingHasAnEmptyRowListForARuleWithoutProxies) {
  auto r = CreateRuleByConfigureAndOptions("", "tcp@10.0.0.1", {});
  ASSERT_TRUE(r.ok());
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
    EXPECT_TRUE(r.ok()) << r.error().Message();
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

TEST_F(EnableAll, AFileRuleThatFitsStartsOnceUnderTheDefaultLimit) {
  // 70 proxies (tcp and udp on 35 ports) fit under 128, counted once.
  const auto ports = freePorts(35);
  const RelayRule file = makeRule("tcp,udp", ports, "configureFile", true);
  ASSERT_EQ(70, file.GetProxyCount());
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {file}).Duplicates.empty());
  EnableAllRelayRule();
  EXPECT_TRUE(started(file.MainConfigure));
  EXPECT_TRUE(tcpListening(ports[0]));
  EXPECT_TRUE(tcpListening(ports[34]));
  EXPECT_TRUE(udpBound(ports[34]));
}

TEST_F(EnableAll, CommandLineRulesStartInOrderWhileTheyFit) {
  const auto ports = freePorts(35 + 11);
  const std::vector<int> cmd70(ports.begin(), ports.begin() + 35);
  const RelayRule big = makeRule("tcp,udp", cmd70, "cmd", false);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {big}).Duplicates.empty());
  EnableAllRelayRule();
  EXPECT_TRUE(started(big.MainConfigure));
  EXPECT_TRUE(tcpListening(cmd70[0]));
  ResetGlobalRuleListForTest();

  base::globalProxyCountLimit = 10;
  const RelayRule six = makeRule("tcp", {ports.begin() + 35, ports.begin() + 41}, "cmd", false);
  const RelayRule five = makeRule("tcp", {ports.begin() + 41, ports.end()}, "cmd", false);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {six, five}).Duplicates.empty());
  EnableAllRelayRule();
  EXPECT_TRUE(started(six.MainConfigure));
  EXPECT_FALSE(started(five.MainConfigure));
  EXPECT_FALSE(tcpListening(ports[41]));
  EXPECT_EQ(6, GetGlobalEnableProxyCount());
}

TEST_F(EnableAll, OnlyDueRulesStartAndARuleThatDoesNotFitKeepsItsMark) {
  base::globalProxyCountLimit = 10;
  const auto ports = freePorts(6 + 6 + 1 + 1 + 1);
  const RelayRule first = makeRule("tcp", {ports.begin(), ports.begin() + 6}, "configureFile", true);
  const RelayRule second = makeRule("tcp", {ports.begin() + 6, ports.begin() + 12}, "configureFile", true);
  const RelayRule off = makeRule("tcp", {ports[12]}, "configureFile", false);
  const RelayRule web = makeRule("tcp", {ports[13]}, "web", true);
  const RelayRule small = makeRule("tcp", {ports[14]}, "configureFile", true);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {first, second, off, web, small}).Duplicates.empty());
  EnableAllRelayRule();

  EXPECT_TRUE(started(first.MainConfigure));
  EXPECT_FALSE(started(second.MainConfigure));  // 6 + 6 > 10
  EXPECT_FALSE(tcpListening(ports[6]));
  EXPECT_FALSE(started(off.MainConfigure));
  EXPECT_FALSE(started(web.MainConfigure));
  EXPECT_TRUE(started(small.MainConfigure));  // 6 + 1 fits after the one that did not
  for (const auto& r : GetRelayRuleList().Rules) {
    EXPECT_EQ(r.MainConfigure != off.MainConfigure, r.IsEnable) << r.MainConfigure;
  }
}

TEST_F(EnableAll, RulesAlreadyRunningCountAgainstTheLimit) {
  // The admin interface may switch a rule on while start-up still runs.
  base::globalProxyCountLimit = 10;
  const auto ports = freePorts(11);
  const RelayRule running = makeRule("tcp", {ports.begin(), ports.begin() + 6}, "web", false);
  const RelayRule cmd = makeRule("tcp", {ports.begin() + 6, ports.end()}, "cmd", false);
  ASSERT_TRUE(AddRuleToGlobalRuleList(false, {running, cmd}).Duplicates.empty());
  ASSERT_TRUE(EnableRelayRuleByKey(running.MainConfigure).ok());
  EnableAllRelayRule();
  EXPECT_TRUE(started(running.MainConfigure));
  EXPECT_FALSE(started(cmd.MainConfigure));
  EXPECT_FALSE(tcpListening(ports[6]));
}

}  // namespace
}  // namespace tarnwick::rule
