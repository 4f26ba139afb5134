#include "web/api_rule.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/local_time.h"
#include "core/testing/scoped_setting.h"
#include "core/testing/seams.h"
#include "rule/quota.h"
#include "web/metrics.h"
#include "web/api_test_fixture.h"

namespace tarnwick::web {
namespace {

using namespace testing_api;
using std::to_string;

// Echoes everything on each accepted connection, one connection at a time
// (a probe of the relay's listen port reaches it as a connection too).
class EchoServer {
 public:
  EchoServer() : fd_(BindLoopback(SOCK_STREAM, 0)) {
    ::listen(fd_, 8);
    port_ = LocalPort(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        if (::write(c, buf, n) != n) break;
      }
      ::close(c);
    }
  }
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends text through 127.0.0.1:port and gives what came back.
std::string roundTrip(int port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, text.data(), text.size());
  std::string got(text.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  got.resize(have);
  return got;
}

std::string ruleBody(const std::string& name, int listen, int target,
                     const std::string& extra = "") {
  return "{\"Name\":\"" + name +
         "\",\"RelayType\":\"tcp\",\"ListenIP\":\"127.0.0.1\",\"ListenPorts\":\"" +
         to_string(listen) + "\",\"TargetIP\":\"127.0.0.1\",\"TargetPorts\":\"" + to_string(target) +
         "\"" + extra + "}";
}

std::string ruleString(int listen, int target) {
  return "tcp@127.0.0.1:" + to_string(listen) + "to127.0.0.1:" + to_string(target);
}

boost::json::array listing() {
  const auto v = BodyJson(Call(rulelist, "GET", "/api/rulelist?_=1"));
  const auto& data = v.as_object().at("data");
  return data.is_array() ? data.as_array() : boost::json::array{};
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string HeaderOf(const Reply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<no " + name + ">";
}

class RuleApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    UseDefaultsWithFile();
  }
};

TEST_F(RuleApi, NoRulesListAsNull) {
  EXPECT_EQ(R"({"data":null,"ret":0})", Call(rulelist, "GET", "/api/rulelist").body);
}

TEST_F(RuleApi, AddStartsTheRuleAndTheListingShowsLiveFigures) {
  EchoServer echo;
  const int listen = FreePorts(1)[0];
  const std::string key = ruleString(listen, echo.port());

  // "Enable" and "From" in the body are not the caller's to set.
  const Reply r = Call(addrule, "POST", "/api/rule",
                       ruleBody("web", listen, echo.port(),
                                R"(,"Options":{"SafeMode":"blacklist"},"Enable":false,"From":"cmd")"));
  EXPECT_EQ(200, r.status);
  EXPECT_EQ(R"({"msg":"添加规则并启用成功","ret":0,"syncres":""})", r.body);
  ASSERT_TRUE(TcpListening(listen));
  ASSERT_EQ("hello", roundTrip(listen, "hello"));

  // Wait until both directions are counted and the connection has ended.
  boost::json::array rows;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    rows = listing();
    ASSERT_EQ(1u, rows.size());
    const auto& proxy = rows[0].at("ProxyList").at(0).as_object();
    if ((proxy.at("TrafficIn").as_int64() >= 5 && proxy.at("TrafficOut").as_int64() >= 5 &&
         proxy.at("CurrentConnections").as_int64() == 0) ||
        std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto& row = rows[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  EXPECT_EQ((std::vector<std::string>{"Name", "Mainconfigure", "RelayType", "ListenIP",
                                      "ListenPorts", "TargetIP", "TargetPorts",
                                      "BalanceTargetAddressList", "Options", "SubRuleList", "From",
                                      "Enable", "ProxyList"}),
            keys);
  EXPECT_EQ("web", Text(row.at("Name")));
  EXPECT_EQ(key, Text(row.at("Mainconfigure")));
  EXPECT_TRUE(row.at("BalanceTargetAddressList").is_null());
  EXPECT_EQ(R"({"SafeMode":"blacklist"})", core::jsonrec::Serialize(row.at("Options")));
  EXPECT_EQ("", Text(row.at("From")));
  EXPECT_EQ(true, row.at("Enable").as_bool());
  EXPECT_EQ("{\"ProxyType\":\"tcp\",\"BindIP\":\"127.0.0.1\",\"ListenPorts\":[" + to_string(listen) +
                "],\"TargetHost\":\"127.0.0.1\",\"TargetPorts\":[" + to_string(echo.port()) +
                "],\"BalanceTargetAddressAddress\":null}",
            core::jsonrec::Serialize(row.at("SubRuleList").at(0)));
  const auto& proxy = row.at("ProxyList").at(0).as_object();
  std::vector<std::string> proxyKeys;
  for (const auto& kv : proxy) proxyKeys.emplace_back(kv.key());
  EXPECT_EQ((std::vector<std::string>{"Proxy", "CurrentConnections", "TrafficIn", "TrafficOut",
                                      "Listening", "Error"}),
            proxyKeys);
  EXPECT_TRUE(proxy.at("Listening").as_bool());
  EXPECT_EQ("", Text(proxy.at("Error")));
  EXPECT_EQ("tcp@127.0.0.1:" + to_string(listen), Text(proxy.at("Proxy")));
  EXPECT_EQ(5, proxy.at("TrafficIn").as_int64());
  EXPECT_EQ(5, proxy.at("TrafficOut").as_int64());
  EXPECT_EQ(0, proxy.at("CurrentConnections").as_int64());
  EXPECT_EQ(1u, row.at("ProxyList").as_array().size());

  EXPECT_TRUE(contains(LogMessages(), "添加转发规则[web][" + key + "]成功"));
  EXPECT_NE(std::string::npos, FileText().find("\"Configurestr\": \"" + key + "\""));
}

int64_t quotaNoon() { return *core::ParseLocalTimeText("2027-01-02 12:00:00") * 1'000'000'000; }

TEST_F(RuleApi, AQuotaRuleListsItsUseAndResetAndRefusesOnceUsedUp) {
  tarnwick::testing::ScopedSetting clock(core::SetClockForTest, &quotaNoon, nullptr);
  EchoServer echo;
  const int listen = FreePorts(1)[0];
  ASSERT_EQ(R"({"msg":"添加规则并启用成功","ret":0,"syncres":""})",
            Call(addrule, "POST", "/api/rule",
                 ruleBody("q", listen, echo.port(), R"(,"Options":{"QuotaBytes":10,"QuotaPeriod":"day"})"))
                .body);
  ASSERT_TRUE(TcpListening(listen));
  ASSERT_EQ("hello", roundTrip(listen, "hello"));
  rule::QuotaBook& book = rule::DefaultQuotaBook();
  ASSERT_TRUE(tarnwick::testing::WaitUntil([&] {
    book.Tick(rule::DefaultRuleList(), core::NowSeconds());
    return listing()[0].at("Quota").at("Used").as_int64() == 10;
  }));
  EXPECT_EQ(R"({"Used":10,"Limit":10,"Reached":true,"PeriodStart":"2027-01-02 00:00:00","ResetAt":"2027-01-03 00:00:00","Refused":0})",
            core::jsonrec::Serialize(listing()[0].at("Quota")));
  EXPECT_EQ("", roundTrip(listen, "again"));
  EXPECT_TRUE(tarnwick::testing::WaitUntil([&] { return listing()[0].at("Quota").at("Refused").as_int64() == 1; }));
  // The scrape shows the refusal under its reason.
  const std::string scraped = Call(metrics, "GET", "/api/metrics").body;
  EXPECT_NE(std::string::npos, scraped.find(",reason=\"quota\"} 1\n")) << scraped;
  // The file holds only the options that were set.
  EXPECT_NE(std::string::npos, FileText().find("\"QuotaBytes\": 10,\n\t\t\t\t\"QuotaPeriod\": \"day\"\n"));
}

// Caps given through the API reach the relay and the file, and the
// listing shows them in the rule's options.
TEST_F(RuleApi, ACappedRuleRelaysNoFasterThanItsCap) {
  EchoServer echo;
  const int listen = FreePorts(1)[0];
  ASSERT_EQ(R"({"msg":"添加规则并启用成功","ret":0,"syncres":""})",
            Call(addrule, "POST", "/api/rule",
                 ruleBody("c", listen, echo.port(), R"(,"Options":{"CapInBytesPerSecond":100000})"))
                .body);
  ASSERT_TRUE(TcpListening(listen));
  // 150 kB at 100 kB/s: about 1.5 s less the idle credit of 2 kB, however
  // busy the machine (a cap only ever slows).
  const std::string payload(150'000, 'p');
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(payload, roundTrip(listen, payload));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1400));
  EXPECT_EQ(R"({"CapInBytesPerSecond":100000})", core::jsonrec::Serialize(listing()[0].at("Options")));
  EXPECT_NE(std::string::npos, FileText().find("\"CapInBytesPerSecond\": 100000\n"));
}

// A rule whose port another socket holds says so in its proxy row, and
// says nothing more once it starts after the port was freed.
TEST_F(RuleApi, ProxyRowsSayWhyAProxyDoesNotListen) {
  const int holder = BindLoopback(SOCK_STREAM, 0);
  ASSERT_EQ(0, ::listen(holder, 1));
  const int port = LocalPort(holder);
  const Reply r = Call(addrule, "POST", "/api/rule", ruleBody("taken", port, 9));
  EXPECT_EQ(0, BodyJson(r).at("ret").as_int64()) << r.body;
  auto rows = listing();
  ASSERT_EQ(1u, rows.size());
  auto proxy = rows[0].at("ProxyList").at(0).as_object();
  EXPECT_FALSE(proxy.at("Listening").as_bool());
  EXPECT_NE(std::string::npos, Text(proxy.at("Error")).find("bind")) << Text(proxy.at("Error"));

  ::close(holder);
  const std::string key = ruleString(port, 9);
  Call(enablerule, "GET", "/api/rule/enable?enable=false&key=" + key);
  Call(enablerule, "GET", "/api/rule/enable?enable=true&key=" + key);
  proxy = listing()[0].at("ProxyList").at(0).as_object();
  EXPECT_TRUE(proxy.at("Listening").as_bool());
  EXPECT_EQ("", Text(proxy.at("Error")));
}

// A balance rule with checks through the API: its options are listed and
// stored as given, its proxy row shows each target's state, and a dead
// target drops no client.
TEST_F(RuleApi, BalanceRowsShowEachTargetsState) {
  EchoServer echo;
  const auto ports = FreePorts(2);
  const int listen = ports[0], dead = ports[1];
  const std::string live = "127.0.0.1:" + to_string(echo.port());
  const std::string down = "127.0.0.1:" + to_string(dead);
  const Reply r = Call(addrule, "POST", "/api/rule",
                       "{\"Name\":\"lb\",\"RelayType\":\"tcp\",\"ListenIP\":\"127.0.0.1\","
                       "\"ListenPorts\":\"" + to_string(listen) +
                           "\",\"BalanceTargetAddressList\":[\"" + down + "\",\"" + live +
                           "\"],\"Options\":{\"HealthCheckInterval\":1,\"HealthCheckFall\":1}}");
  EXPECT_EQ(0, BodyJson(r).at("ret").as_int64()) << r.body;
  ASSERT_TRUE(TcpListening(listen));
  EXPECT_EQ("a", roundTrip(listen, "a"));
  EXPECT_EQ("b", roundTrip(listen, "b"));

  const auto row = listing().at(0).as_object();
  EXPECT_EQ(R"({"HealthCheckInterval":1,"HealthCheckFall":1})",
            core::jsonrec::Serialize(row.at("Options")));
  EXPECT_NE(std::string::npos, FileText().find("\"HealthCheckInterval\": 1"));
  const auto& targets = row.at("ProxyList").at(0).at("Targets").as_array();
  ASSERT_EQ(2u, targets.size());
  EXPECT_EQ(down, Text(targets[0].at("Address")));
  EXPECT_FALSE(targets[0].at("Up").as_bool());
  EXPECT_NE("", Text(targets[0].at("LastChange")));
  EXPECT_EQ(live, Text(targets[1].at("Address")));
  EXPECT_TRUE(targets[1].at("Up").as_bool());
  EXPECT_EQ("", Text(targets[1].at("LastChange")));
}

TEST_F(RuleApi, AddFailuresLeaveTheListAlone) {
  const auto ports = FreePorts(2);
  const std::string key = ruleString(ports[0], ports[1]);
  ASSERT_EQ(0, BodyJson(Call(addrule, "POST", "/api/rule", ruleBody("a", ports[0], ports[1])))
                   .at("ret")
                   .as_int64());

  Reply dup = Call(addrule, "POST", "/api/rule", ruleBody("again", ports[0], ports[1]));
  EXPECT_EQ(200, dup.status);
  EXPECT_EQ("{\"msg\":\"添加转发规则出错:\\n\\t规则[" + key +
                "]已存在,不再重复加入规则列表\",\"ret\":1}",
            dup.body);

  Reply bad = Call(addrule, "POST", "/api/rule",
                   R"({"RelayType":"tcp","ListenIP":"127.0.0.1","ListenPorts":"x","TargetIP":"127.0.0.1","TargetPorts":"80"})");
  EXPECT_EQ(200, bad.status);
  EXPECT_EQ(1, BodyJson(bad).at("ret").as_int64());
  EXPECT_EQ(0u, Text(BodyJson(bad).at("msg")).rfind("创建转发规则出错:", 0)) << bad.body;

  for (const char* body : {"", "not json", "[1]", R"({"Name":5})"}) {
    Reply unparsed = Call(addrule, "POST", "/api/rule", body);
    EXPECT_EQ(400, unparsed.status) << body;
    EXPECT_EQ(1, BodyJson(unparsed).at("ret").as_int64());
    EXPECT_EQ(0u, Text(BodyJson(unparsed).at("msg")).rfind("请求解析出错:", 0)) << unparsed.body;
  }

  const auto rows = listing();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("a", Text(rows[0].at("Name")));
}

// The PROXY protocol options go in and come out as the API's own keys and
// are stored with the rule; values no proxy could use refuse the rule.
TEST_F(RuleApi, ProxyProtocolOptionsAreKeptAndChecked) {
  const auto ports = FreePorts(2);
  const std::string options =
      R"({"SafeMode":"blacklist","ProxyProtocolSend":"v2","ProxyProtocolTrusted":["127.0.0.1","10.0.0.0/8"]})";
  const Reply r =
      Call(addrule, "POST", "/api/rule", ruleBody("pp", ports[0], ports[1], ",\"Options\":" + options));
  EXPECT_EQ(R"({"msg":"添加规则并启用成功","ret":0,"syncres":""})", r.body);
  const auto rows = listing();
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(options, core::jsonrec::Serialize(rows[0].at("Options")));
  EXPECT_NE(std::string::npos, FileText().find("\"ProxyProtocolSend\": \"v2\"")) << FileText();

  for (const auto& [bad, msg] : std::vector<std::pair<std::string, std::string>>{
           {R"({"ProxyProtocolSend":"v9"})", "PROXY协议版本[v9]有误,可选v1或v2"},
           {R"({"ProxyProtocolTrusted":["front.lan"]})", "PROXY协议可信来源[front.lan]格式有误"}}) {
    const Reply refused =
        Call(addrule, "POST", "/api/rule", ruleBody("bad", ports[1], ports[0], ",\"Options\":" + bad));
    EXPECT_EQ(R"({"msg":"创建转发规则出错:)" + msg + R"(","ret":1})", refused.body);
  }
  EXPECT_EQ(1u, listing().size());
}

TEST_F(RuleApi, AlterReplacesInPlaceAndSwitchesTheNewRuleOn) {
  const auto p = FreePorts(4);
  const std::string first = ruleString(p[0], p[3]);
  Call(addrule, "POST", "/api/rule", ruleBody("first", p[0], p[3]));
  Call(addrule, "POST", "/api/rule", ruleBody("second", p[1], p[3]));
  Call(enablerule, "GET", "/api/rule/enable?enable=false&key=" + first);
  ASSERT_FALSE(TcpListening(p[0]));

  const std::string body = ruleBody("moved", p[2], p[3], ",\"Mainconfigure\":\"" + first + "\"");
  EXPECT_EQ(R"({"msg":"修改转发规则成功","ret":0,"syncres":""})",
            Call(alterrule, "PUT", "/api/rule", body).body);
  EXPECT_TRUE(TcpListening(p[2]));
  EXPECT_FALSE(TcpListening(p[0]));
  const auto rows = listing();
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ("moved", Text(rows[0].at("Name")));
  EXPECT_EQ(ruleString(p[2], p[3]), Text(rows[0].at("Mainconfigure")));
  EXPECT_TRUE(rows[0].at("Enable").as_bool());
  EXPECT_EQ("second", Text(rows[1].at("Name")));
  EXPECT_TRUE(contains(LogMessages(), "修改转发规则[moved][" + ruleString(p[2], p[3]) + "]成功"));
}

TEST_F(RuleApi, AlterFailuresNameTheOldRuleString) {
  const auto p = FreePorts(2);
  const std::string missing = "tcp@127.0.0.1:1to127.0.0.1:1";
  Reply r = Call(alterrule, "PUT", "/api/rule",
                 ruleBody("x", p[0], p[1], ",\"Mainconfigure\":\"" + missing + "\""));
  EXPECT_EQ("{\"msg\":\"修改转发规则[" + missing + "]时出错:修改转发规则失败,规则[" + missing +
                "]不存在\",\"ret\":1}",
            r.body);
  EXPECT_FALSE(TcpListening(p[0]));
  EXPECT_EQ(R"({"data":null,"ret":0})", Call(rulelist, "GET", "/api/rulelist").body);

  Reply bad = Call(alterrule, "PUT", "/api/rule",
                   R"({"Mainconfigure":"old","RelayType":"tcp","ListenPorts":"x","TargetIP":"1.1.1.1"})");
  EXPECT_EQ(0u, Text(BodyJson(bad).at("msg")).rfind("修改转发规则[old]时出错:", 0)) << bad.body;
  EXPECT_EQ(1, BodyJson(bad).at("ret").as_int64());

  Reply unparsed = Call(alterrule, "PUT", "/api/rule", "{");
  EXPECT_EQ(400, unparsed.status);
  EXPECT_EQ(0u, Text(BodyJson(unparsed).at("msg")).rfind("修改请求解析出错:", 0)) << unparsed.body;
}

struct SwitchCase {
  const char* query;    // the part after "/api/rule/enable?"
  const char* enable;   // as logged
  bool on;
};

TEST_F(RuleApi, OnlyTheExactTextTrueSwitchesOn) {
  const auto p = FreePorts(2);
  const std::string key = ruleString(p[0], p[1]);
  Call(addrule, "POST", "/api/rule", ruleBody("r", p[0], p[1]));
  const SwitchCase cases[] = {
      {"enable=True&key=", "True", false}, {"enable=true&key=", "true", true},
      {"enable=1&key=", "1", false},       {"enable=true&key=", "true", true},
      {"key=", "", false},
  };
  for (const auto& c : cases) {
    core::WebLogsResetForTest();
    Reply r = Call(enablerule, "GET", std::string("/api/rule/enable?") + c.query + key);
    EXPECT_EQ(R"({"msg":"","ret":0,"syncres":""})", r.body) << c.query;
    EXPECT_EQ(c.on, TcpListening(p[0])) << c.query;
    EXPECT_EQ(c.on, listing()[0].at("Enable").as_bool()) << c.query;
    EXPECT_TRUE(contains(LogMessages(), std::string("[") + c.enable + "] relayRule[r][" + key + "]"))
        << c.query;
  }
  EXPECT_EQ(R"({"msg":"开关规则出错:规则[nope]不存在,开启失败","ret":1})",
            Call(enablerule, "GET", "/api/rule/enable?enable=true&key=nope").body);
  EXPECT_EQ(R"({"msg":"开关规则出错:规则[nope]不存在,停用失败","ret":1})",
            Call(enablerule, "GET", "/api/rule/enable?key=nope").body);
}

TEST_F(RuleApi, DeleteStopsAndRemovesTheRule) {
  const auto p = FreePorts(2);
  const std::string key = ruleString(p[0], p[1]);
  Call(addrule, "POST", "/api/rule", ruleBody("r", p[0], p[1]));
  ASSERT_TRUE(TcpListening(p[0]));
  EXPECT_EQ(R"({"msg":"删除成功","ret":0,"syncres":""})",
            Call(deleterule, "DELETE", "/api/rule?rule=" + key).body);
  EXPECT_FALSE(TcpListening(p[0]));
  EXPECT_EQ(R"({"data":null,"ret":0})", Call(rulelist, "GET", "/api/rulelist").body);
  EXPECT_EQ(std::string::npos, FileText().find(key));
  EXPECT_EQ(R"({"msg":"删除转发规则出错:relayRule[]no found,delete failed","ret":1})",
            Call(deleterule, "DELETE", "/api/rule").body);
}

// A poller that sends the listing's tag back gets a bodiless 304 until
// something in the listing changes; the 200 body itself is what it was.
TEST_F(RuleApi, TheListingAnswersANotModifiedWhileItsTagStillHolds) {
  const Reply empty = Call(rulelist, "GET", "/api/rulelist");
  EXPECT_EQ(R"({"data":null,"ret":0})", empty.body);
  const std::string emptyTag = HeaderOf(empty, "ETag");
  ASSERT_EQ(18u, emptyTag.size()) << emptyTag;

  const auto p = FreePorts(2);
  Call(addrule, "POST", "/api/rule", ruleBody("one", p[0], p[1]));
  const Reply full = Call(rulelist, "GET", "/api/rulelist?_=1");
  const std::string tag = HeaderOf(full, "ETag");
  EXPECT_NE(emptyTag, tag);
  EXPECT_EQ(200, full.status);
  EXPECT_EQ(full.body.rfind(R"({"data":[{"Name":"one",)", 0), 0u) << full.body;

  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  for (const Case& c : std::vector<Case>{{tag, 304},
                                         {"W/" + tag, 304},
                                         {"\"other\", " + tag, 304},
                                         {"*", 304},
                                         {emptyTag, 200},
                                         {"\"other\"", 200},
                                         {"", 200}}) {
    SCOPED_TRACE(c.ifNoneMatch);
    const Reply r = Call(rulelist, "GET", "/api/rulelist?_=2", "", {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(tag, HeaderOf(r, "ETag"));
    EXPECT_EQ(c.status == 304 ? "" : full.body, r.body);
  }

  // Switching the rule off changes its row, so the old tag no longer holds.
  Call(enablerule, "GET", "/api/rule/enable?enable=false&key=" + ruleString(p[0], p[1]));
  const Reply changed = Call(rulelist, "GET", "/api/rulelist", "", {{"If-None-Match", tag}});
  EXPECT_EQ(200, changed.status);
  EXPECT_NE(tag, HeaderOf(changed, "ETag"));
}

// The counters route carries only the live figures, per rule and proxy in
// list order, beside the tag of everything else in the listing: traffic
// moves the figures and leaves the shape, a switch changes the shape.
TEST_F(RuleApi, CountersCarryTheFiguresAndTheShapeOfTheRest) {
  EXPECT_EQ(R"({"data":null,"ret":0,"shape":"cbf29ce484222325"})",
            Call(rulecounters, "GET", "/api/rule/counters").body);

  EchoServer echo;
  const auto p = FreePorts(2);
  Call(addrule, "POST", "/api/rule", ruleBody("one", p[0], echo.port()));
  Call(addrule, "POST", "/api/rule", ruleBody("two", p[1], 9));
  auto counters = [] { return Call(rulecounters, "GET", "/api/rule/counters?_=1"); };
  const Reply before = counters();
  const std::string shape = Text(BodyJson(before).at("shape"));
  EXPECT_EQ(R"({"data":[[[0,0,0]],[[0,0,0]]],"ret":0,"shape":")" + shape + "\"}", before.body);

  ASSERT_EQ("hello", roundTrip(p[0], "hello"));
  Reply after;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = counters();
  } while (after.body.find("[[[0,5,5]]") == std::string::npos && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(R"({"data":[[[0,5,5]],[[0,0,0]]],"ret":0,"shape":")" + shape + "\"}", after.body);
  EXPECT_NE(HeaderOf(before, "ETag"), HeaderOf(after, "ETag"));
  // The listing's own figures agree.
  EXPECT_EQ(5, listing()[0].at("ProxyList").at(0).at("TrafficOut").as_int64());

  // Unchanged: a 304; a switch changes the shape.
  EXPECT_EQ(304, Call(rulecounters, "GET", "/api/rule/counters", "", {{"If-None-Match", HeaderOf(after, "ETag")}}).status);
  Call(enablerule, "GET", "/api/rule/enable?enable=false&key=" + ruleString(p[1], 9));
  EXPECT_NE(shape, Text(BodyJson(counters()).at("shape")));
}

TEST_F(RuleApi, AFailedFileWriteOnlyFillsSyncres) {
  FreshStore();
  UseDefaultsWithoutFile();
  const auto p = FreePorts(3);
  const std::string key = ruleString(p[0], p[2]);
  EXPECT_EQ(R"({"msg":"添加规则并启用成功","ret":0,"syncres":"保存配置文件出错,请检查配置文件设置"})",
            Call(addrule, "POST", "/api/rule", ruleBody("r", p[0], p[2])).body);
  EXPECT_TRUE(TcpListening(p[0]));
  EXPECT_EQ(R"({"msg":"","ret":0,"syncres":"同步规则状态到配置文件出错"})",
            Call(enablerule, "GET", "/api/rule/enable?enable=false&key=" + key).body);
  EXPECT_FALSE(TcpListening(p[0]));
  EXPECT_EQ(R"({"msg":"修改转发规则成功","ret":0,"syncres":"同步修改规则数据到配置文件出错"})",
            Call(alterrule, "PUT", "/api/rule",
                 ruleBody("r", p[1], p[2], ",\"Mainconfigure\":\"" + key + "\""))
                .body);
  EXPECT_TRUE(TcpListening(p[1]));
  EXPECT_EQ(R"({"msg":"删除成功","ret":0,"syncres":"同步规则信息到配置文件出错"})",
            Call(deleterule, "DELETE", "/api/rule?rule=" + ruleString(p[1], p[2])).body);
  EXPECT_FALSE(TcpListening(p[1]));
}

// Through the real server: the 304 goes out without a body, compressed or not.
class RuleApiOverHttp : public ApiOverHttpTest {};

TEST_F(RuleApiOverHttp, ANotModifiedListingCarriesNoBody) {
  const std::string token = LoginToken();
  const auto first = server_->Fetch("GET", "/api/rulelist?_=1", {{"Authorization", token}});
  ASSERT_EQ(200, first.status);
  const std::string tag = first.Header("ETag");
  ASSERT_FALSE(tag.empty());
  for (const std::string encoding : {"", "gzip"}) {
    SCOPED_TRACE(encoding);
    HeaderList h{{"Authorization", token}, {"If-None-Match", tag}};
    if (!encoding.empty()) h.emplace_back("Accept-Encoding", encoding);
    const auto again = server_->Fetch("GET", "/api/rulelist?_=2", h);
    EXPECT_EQ(304, again.status) << again.error;
    EXPECT_EQ("", again.body);
    EXPECT_EQ(tag, again.Header("ETag"));
  }
  // Without a login the guard answers first, as for any other route.
  const auto refused = server_->Fetch("GET", "/api/rulelist", {{"If-None-Match", tag}});
  EXPECT_EQ(200, refused.status);
  EXPECT_EQ(-1, BodyJson(Reply::JsonText(refused.body)).at("ret").as_int64());
}

}  // namespace
}  // namespace tarnwick::web
