// The daemon's control signals and check mode, end to end: SIGHUP reloads
// the configuration file, SIGTERM/SIGINT end it with status 0, -t checks a
// file and changes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin_http.h"
#include "daemon_process.h"
#include "load_peers.h"
#include "loopback.h"
#include "util/testing/https_test_server.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/tarnwick-reload-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Rule {
  std::string name, rule, options = "{}";
  bool enable = true;
};

std::string ConfigureText(int adminPort, const std::vector<Rule>& rules, const std::string& password = "pw") {
  std::string s = "{\"BaseConfigure\": {\"AdminWebListenPort\": " + std::to_string(adminPort) +
                  ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"" + password + "\"},\n\"RelayRuleList\": [";
  for (size_t i = 0; i < rules.size(); ++i) {
    s += std::string(i ? ",\n" : "\n") + "{\"Name\": \"" + rules[i].name + "\", \"Configurestr\": \"" +
         rules[i].rule + "\", \"Enable\": " + (rules[i].enable ? "true" : "false") +
         ", \"Options\": " + rules[i].options + "}";
  }
  return s + "]}";
}

std::string TcpRule(int listen, int target) {
  return "tcp@:" + std::to_string(listen) + "to127.0.0.1:" + std::to_string(target);
}

// One round trip on a relayed connection to the echo target.
bool Echoes(int fd, const std::string& text) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
  std::string got;
  char buf[256];
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (got.size() < text.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

class ReloadTest : public ::testing::Test {
 protected:
  void Start(const std::string& text) {
    conf_ = dir_.path / "conf.json";
    std::ofstream(conf_) << text;
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", conf_.string()});
    ASSERT_TRUE(daemon_->WaitFor("AdminWeb listen on")) << daemon_->Stdout();
    token_ = Login(admin_, "admin", "pw");
    ASSERT_FALSE(token_.empty());
  }
  // Writes the file, sends SIGHUP and gives the reload's log line.
  std::string Reload(const std::string& text) {
    std::ofstream(conf_) << text;
    const size_t before = daemon_->Stdout().size();
    ::kill(daemon_->pid(), SIGHUP);
    const std::string needle = "重新载入配置文件";
    std::string line;
    EXPECT_TRUE(WaitUntil([&] {
      const std::string& out = daemon_->Stdout();
      const size_t at = out.find(needle, before);
      const size_t end = at == std::string::npos ? at : out.find('\n', at);
      if (end == std::string::npos) return false;
      line = out.substr(at, end - at);
      return true;
    })) << daemon_->Stdout();
    return line;
  }
  bool TokenAccepted() {
    return JsonObject(Http(admin_, "GET", "/api/test", "", token_))["ret"].as_int64() == 0;
  }

  TempDir dir_;
  fs::path conf_;
  int admin_ = FreePort();
  std::unique_ptr<DaemonProcess> daemon_;
  std::string token_;
};

TEST_F(ReloadTest, AppliesRuleChangesWhileAnUnchangedRuleKeepsItsConnection) {
  EchoTarget echo;
  const std::vector<int> p = {FreePort(), FreePort(), FreePort(), FreePort()};
  const Rule kept{"kept", TcpRule(p[0], echo.Port())};
  const Rule changed{"changed", TcpRule(p[1], echo.Port()), "{\"SingleProxyMaxConnections\": 10}"};
  const Rule removed{"removed", TcpRule(p[2], echo.Port())};
  const Rule added{"added", TcpRule(p[3], echo.Port())};
  Start(ConfigureText(admin_, {kept, changed, removed}));
  ASSERT_TRUE(WaitUntil([&] { return TcpListening(p[0]) && TcpListening(p[2]); })) << daemon_->Stdout();
  const int conn = Connect(p[0]);
  ASSERT_TRUE(Echoes(conn, "before"));

  Rule changedNow = changed;
  changedNow.options = "{\"SingleProxyMaxConnections\": 20}";
  const std::string line = Reload(ConfigureText(admin_, {kept, changedNow, added}));
  EXPECT_NE(std::string::npos, line.find("新增规则[" + added.rule + "]")) << line;
  EXPECT_NE(std::string::npos, line.find("修改规则[" + changed.rule + "]")) << line;
  EXPECT_NE(std::string::npos, line.find("删除规则[" + removed.rule + "]")) << line;
  EXPECT_NE(std::string::npos, line.find("未变规则1条")) << line;

  EXPECT_TRUE(Echoes(conn, "after")) << "the unchanged rule's connection was cut";
  EXPECT_TRUE(WaitUntil([&] { return !TcpListening(p[2]); }));
  EXPECT_TRUE(TcpListening(p[1])) << daemon_->Stdout();
  EXPECT_TRUE(TcpListening(p[3])) << daemon_->Stdout();
  const int fresh = Connect(p[3]);
  EXPECT_TRUE(Echoes(fresh, "new rule"));
  close(fresh);
  close(conn);

  // The listing follows the file; the unchanged clear-text password keeps
  // every login.
  auto listing = JsonObject(Http(admin_, "GET", "/api/rulelist", "", token_));
  std::vector<std::string> names;
  for (const auto& r : listing["data"].as_array()) names.emplace_back(r.as_object().at("Name").as_string());
  EXPECT_EQ((std::vector<std::string>{"kept", "changed", "added"}), names);
  for (const auto& r : listing["data"].as_array()) {
    if (r.as_object().at("Name").as_string() == "changed") {
      EXPECT_EQ(20, r.as_object().at("Options").as_object().at("SingleProxyMaxConnections").as_int64());
    }
  }
  EXPECT_TRUE(TokenAccepted());

  // Switching a rule off in the file stops it; a new password ends the logins.
  Rule off = kept;
  off.enable = false;
  const std::string second = Reload(ConfigureText(admin_, {off, changedNow, added}, "new-pw"));
  EXPECT_NE(std::string::npos, second.find("修改设置[AdminPassword]")) << second;
  EXPECT_TRUE(WaitUntil([&] { return !TcpListening(p[0]); }));
  EXPECT_FALSE(TokenAccepted());
  EXPECT_FALSE(Login(admin_, "admin", "new-pw").empty());
}

TEST_F(ReloadTest, FileWithAProblemIsRefusedWholeAndChangesNothing) {
  EchoTarget echo;
  const std::vector<int> p = {FreePort(), FreePort()};
  const Rule kept{"kept", TcpRule(p[0], echo.Port())};
  Start(ConfigureText(admin_, {kept}));
  ASSERT_TRUE(WaitUntil([&] { return TcpListening(p[0]); }));
  const int conn = Connect(p[0]);
  ASSERT_TRUE(Echoes(conn, "before"));

  // A good new rule beside a bad one, and a port that needs a restart: none
  // of it may be applied.
  const Rule good{"good", TcpRule(p[1], echo.Port())};
  const Rule bad{"bad", "tcp@:99999to127.0.0.1:1"};
  std::string line = Reload(ConfigureText(FreePort(), {good, bad}, "other"));
  EXPECT_NE(std::string::npos, line.find("失败,配置未作改变")) << line;
  EXPECT_NE(std::string::npos, line.find("RelayRuleList[1] (\"tcp@:99999to127.0.0.1:1\")")) << line;
  EXPECT_FALSE(TcpListening(p[1]));
  EXPECT_TRUE(TcpListening(p[0]));
  EXPECT_TRUE(Echoes(conn, "after"));
  EXPECT_TRUE(TokenAccepted());

  line = Reload("{\"BaseConfigure\": {\n\"AdminWebListenPort\" 1}}");
  EXPECT_NE(std::string::npos, line.find(conf_.string() + ":2:22: json:")) << line;
  EXPECT_TRUE(TcpListening(p[0]));
  close(conn);

  // A file that names another admin port is taken; the port waits for a restart.
  const int other = FreePort();
  line = Reload(ConfigureText(other, {kept}));
  EXPECT_NE(std::string::npos, line.find("AdminWebListenPort[" + std::to_string(other) + "]需要重启才能生效"))
      << line;
  EXPECT_TRUE(TokenAccepted());
  EXPECT_FALSE(TcpListening(other));
}

TEST_F(ReloadTest, TerminationSignalsEndWithStatusZeroAndFreeThePorts) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    admin_ = FreePort();
    const int port = FreePort();
    Start(ConfigureText(admin_, {{"r", TcpRule(port, FreePort())}}));
    ASSERT_TRUE(WaitUntil([&] { return TcpListening(port); }));
    ::kill(daemon_->pid(), sig);
    EXPECT_EQ(0, daemon_->WaitExit());
    EXPECT_NE(std::string::npos, daemon_->Stdout().find(sig == SIGTERM ? "收到信号[SIGTERM]" : "收到信号[SIGINT]"));
    EXPECT_FALSE(TcpListening(port));
    EXPECT_FALSE(TcpListening(admin_));
  }
}

TEST_F(ReloadTest, ReloadsAndAdminChangesAtOnceNeitherBlockNorLoseTheLastWord) {
  const std::vector<int> p = {FreePort(), FreePort()};
  const Rule a{"a", TcpRule(p[0], FreePort())};
  const Rule b{"b", TcpRule(p[1], FreePort())};
  Start(ConfigureText(admin_, {a}));
  // The admin interface switches a while reloads add and remove b: each takes
  // the rule list's lock, then the configuration lock, so neither waits for
  // the other for good.
  std::atomic<int> answered{0};
  std::thread toggler([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string on = i % 2 ? "true" : "false";
      auto r = JsonObject(Http(admin_, "GET", "/api/rule/enable?enable=" + on + "&key=" + a.rule, "", token_));
      if (r.contains("ret") && r["ret"].as_int64() == 0) ++answered;
    }
  });
  for (int i = 0; i < 10; ++i) {
    const std::string line = Reload(ConfigureText(admin_, i % 2 ? std::vector<Rule>{a} : std::vector<Rule>{a, b}));
    ASSERT_NE(std::string::npos, line.find("重新载入配置文件")) << daemon_->Stdout();
  }
  toggler.join();
  EXPECT_EQ(20, answered.load());
  // The last reload has the last word.
  Reload(ConfigureText(admin_, {a, b}));
  EXPECT_TRUE(WaitUntil([&] { return TcpListening(p[0]) && TcpListening(p[1]); })) << daemon_->Stdout();
}

TEST_F(ReloadTest, AnUnchangedDnsTaskKeepsItsResultsAndAChangedOneStartsAfresh) {
  using util::testing::HttpsTestServer;
  using util::testing::ReceivedRequest;
  using util::testing::ServerReply;
  const util::testing::ServerOptions plain{.Tls = false};
  HttpsTestServer address([](const ReceivedRequest&) { return ServerReply{200, {}, "203.0.113.7\n"}; }, plain);
  HttpsTestServer callback([](const ReceivedRequest&) { return ServerReply{200, {}, "updated"}; }, plain);
  auto file = [&](const std::string& ttl) {
    return "{\"BaseConfigure\": {\"AdminWebListenPort\": " + std::to_string(admin_) +
           ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\"},\n\"DDNSTaskList\": [{\"TaskName\": \"home\", "
           "\"TaskKey\": \"reloadTaskKey001\", \"Enable\": true, \"URL\": [\"" + address.BaseURL() + "/ip\"], "
           "\"Domains\": [\"home.example.com\"], \"DNS\": {\"Name\": \"callback\", \"ID\": \"" +
           callback.BaseURL() + "/cb?ip=#{ip}\"}, \"TTL\": \"" + ttl + "\"}]}";
  };
  auto lastAddress = [&] {
    auto list = JsonObject(Http(admin_, "GET", "/api/ddnstasklist", "", token_));
    if (!list["data"].is_array() || list["data"].as_array().empty()) return std::string("none");
    return std::string(list["data"].as_array()[0].as_object().at("DomainsInfo").at("IpAddr").as_string());
  };
  Start(file("120"));
  ASSERT_TRUE(WaitUntil([&] { return lastAddress() == "203.0.113.7"; })) << daemon_->Stdout();

  std::string line = Reload(file("120"));
  EXPECT_NE(std::string::npos, line.find("配置无变化")) << line;
  EXPECT_EQ("203.0.113.7", lastAddress());

  line = Reload(file("60"));
  EXPECT_NE(std::string::npos, line.find("修改DDNS任务[home]")) << line;
  EXPECT_EQ("", lastAddress()) << "a changed task is updated afresh at the next pass";
}

TEST(CheckMode, ReportsEachProblemWithItsPlaceAndExitStatus) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;  // nullopt-like: empty means no file at all
    int status;
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"good", ConfigureText(16601, {{"r", "tcp@:8080to127.0.0.1:80"}}), 0, {"test is successful"}},
      {"json", "{\"BaseConfigure\": {\n  \"ProxyCountLimit\": 1,,\n}}", 1, {"json.json:2:24: json:"}},
      {"wrong type", "{\"BaseConfigure\": {\"AdminWebListenPort\": \"80\"}}", 1,
       {"wrong type.json: json: cannot unmarshal string into field BaseConfigure.AdminWebListenPort"}},
      {"rule", ConfigureText(16601, {{"ok", "tcp@:8080to127.0.0.1:80"}, {"bad", "tcpx@:1to2"}}), 1,
       {"RelayRuleList[1] (\"tcpx@:1to2\"): "}},
      {"quota", ConfigureText(16601, {{"q", "tcp@:8080to127.0.0.1:80", R"({"QuotaBytes": 5, "QuotaPeriod": "year"})"}}), 1,
       {"RelayRuleList[0] (\"tcp@:8080to127.0.0.1:80\"): 流量配额周期QuotaPeriod[year]有误"}},
      {"port", ConfigureText(70000, {{"r", "tcp@:99999to127.0.0.1:80"}}), 1,
       {"BaseConfigure.AdminWebListenPort: 70000 is not a port", "RelayRuleList[0] (\"tcp@:99999to127.0.0.1:80\"): "}},
      // What start-up works around is a warning: the file still starts.
      {"duplicate", ConfigureText(16601, {{"a", "tcp@:8080to127.0.0.1:80"}, {"b", "tcp@:8080to127.0.0.1:80"}}), 0,
       {"warning: RelayRuleList[1] (\"tcp@:8080to127.0.0.1:80\"): the same rule as RelayRuleList[0]",
        "test is successful"}},
      {"limit", "{\"BaseConfigure\": {\"ProxyCountLimit\": 2}, \"RelayRuleList\": [{\"Configurestr\": "
                "\"tcp,udp@:8080-8081to127.0.0.1:80-81\", \"Enable\": true}]}",
       0, {"warning: RelayRuleList: the enabled rules need 4 proxies", "test is successful"}},
      {"task", "{\"DDNSTaskList\": [{\"TaskName\": \"home\", \"DNS\": {\"Name\": \"alidns\", \"ID\": \"id\"}, "
               "\"Domains\": [\"a.example.com\"]}]}",
       1, {"DDNSTaskList[0] (\"home\"): dns服务商相关参数不能为空"}},
      {"proxy protocol", "{\"RelayRuleList\": [{\"Configurestr\": \"tcp@:8080to127.0.0.1:80\", "
                         "\"Options\": {\"ProxyProtocolSend\": \"v3\"}}]}",
       1, {"RelayRuleList[0] (\"tcp@:8080to127.0.0.1:80\"): PROXY协议版本[v3]有误,可选v1或v2"}},
      {"missing", "", 1, {"missing.json: cannot read the file"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path / (std::string(c.name) + ".json");
    if (!c.text.empty()) std::ofstream(file) << c.text;
    DaemonProcess d({"-t", "-c", file.string()});
    EXPECT_EQ(c.status, d.WaitExit());
    const std::string out = d.Stdout() + d.Stderr();
    for (const auto& s : c.says) EXPECT_NE(std::string::npos, out.find(s)) << out;
    EXPECT_EQ(c.status == 0, out.find("test failed") == std::string::npos) << out;
    // Nothing is written: the clear-text password stays, no file appears.
    if (c.text.empty()) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(c.text, ReadFile(file));
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
