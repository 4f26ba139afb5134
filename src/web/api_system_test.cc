#include "web/api_system.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "config/password.h"
#include "core/testing/assert_ok.h"
#include "web/api_restart.h"
#include "web/api_test_fixture.h"
#include "web/login.h"
#include "web/sessions.h"
#include "web/status_sampler.h"
#include "web/testing/login_state.h"
#include "web/testing/restart.h"

namespace tarnwick::web {
namespace {

using namespace testing_api;

std::string settingsBody(int port, const std::string& account, const std::string& password,
                         int64_t maxConnections = 10240) {
  return "{\"AdminWebListenPort\":" + std::to_string(port) +
         ",\"ProxyCountLimit\":128,\"AdminAccount\":\"" + account + "\",\"AdminPassword\":\"" +
         password + "\",\"AllowInternetaccess\":false,\"GlobalMaxConnections\":" +
         std::to_string(maxConnections) + "}";
}

// A listener on every local address; -1 when none could be opened.
int listenAnywhere() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

class SystemApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetLoginStateForTest();
    UseDefaultsWithFile();
  }
};

TEST_F(SystemApi, LogPageKeepsTheNewest100AndFollowsPre) {
  for (int i = 0; i < 150; ++i) core::Logf("line %d", i);
  const auto all = BodyJson(Call(Logs, "GET", "/api/logs?_=5")).as_object();
  EXPECT_EQ(0, all.at("ret").as_int64());
  EXPECT_EQ(core::StartTimeText(), Text(all.at("starttime")));
  const auto& logs = all.at("logs").as_array();
  ASSERT_EQ(100u, logs.size());
  const std::string first = Text(logs[0].at("log"));
  EXPECT_EQ(" line 50", first.substr(first.size() - 8));
  const std::string last = Text(logs[99].at("log"));
  EXPECT_EQ(" line 149", last.substr(last.size() - 9));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d line 50)")));
  std::vector<std::string> keys;
  for (const auto& kv : logs[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ((std::vector<std::string>{"log", "timestamp"}), keys);

  // "pre" is the newest timestamp shown: only later lines come back.
  const std::string newest = Text(logs[99].at("timestamp"));
  const std::string middle = Text(logs[89].at("timestamp"));
  EXPECT_EQ("{\"logs\":null,\"ret\":0,\"starttime\":\"" + core::StartTimeText() + "\"}",
            Call(Logs, "GET", "/api/logs?pre=" + newest).body);
  EXPECT_EQ(10u, BodyJson(Call(Logs, "GET", "/api/logs?pre=" + middle)).at("logs").as_array().size());
  for (const char* pre : {"", "abc", "99999999999999999999", "-5", "+0"}) {
    EXPECT_EQ(100u, BodyJson(Call(Logs, "GET", std::string("/api/logs?pre=") + pre))
                        .at("logs")
                        .as_array()
                        .size())
        << pre;
  }
}

TEST_F(SystemApi, LogPageTellsWarningsAndErrorsApart) {
  core::Logf("plain");
  core::LogWarnf("careful");
  core::LogErrorf("broken");
  const auto body = BodyJson(Call(Logs, "GET", "/api/logs"));
  const auto& logs = body.at("logs").as_array();
  ASSERT_GE(logs.size(), 3u);
  const auto& plain = logs[logs.size() - 3].as_object();
  EXPECT_FALSE(plain.contains("level"));
  EXPECT_EQ("warning", Text(logs[logs.size() - 2].at("level")));
  EXPECT_EQ("error", Text(logs[logs.size() - 1].at("level")));
  EXPECT_NE(std::string::npos, Text(logs[logs.size() - 1].at("log")).find("broken"));
}

TEST_F(SystemApi, SettingsQueryNeverSendsThePassword) {
  ASSERT_EQ(R"({"ret":0})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "secret")).body);
  ASSERT_TRUE(config::VerifyPassword(config::GetBaseConfigure().AdminPassword, "secret"));
  EXPECT_EQ(
      R"({"baseconfigure":{"AdminWebListenPort":16601,"ProxyCountLimit":128,"AdminAccount":"admin","AdminPassword":"","AllowInternetaccess":false,"GlobalMaxConnections":10240},"ret":0})",
      Call(baseconfigure, "GET", "/api/baseconfigure").body);
}

// The origins list is kept cleaned, shown when set, kept by a caller that
// does not send it, and in the file only while it holds something.
TEST_F(SystemApi, AllowedOriginsAreKeptAndShownOnlyWhenSet) {
  auto put = [](const std::string& originsJson) {
    std::string body = settingsBody(16601, "admin", "pw");
    if (!originsJson.empty()) body.insert(body.size() - 1, ",\"AdminWebAllowedOrigins\":" + originsJson);
    return Call(alterBaseConfigure, "PUT", "/api/baseconfigure", body).body;
  };
  ASSERT_EQ(R"({"ret":0})", put(""));
  EXPECT_EQ(std::string::npos, FileText().find("AdminWebAllowedOrigins"));

  ASSERT_EQ(R"({"ret":0})", put(R"([" https://ops.example:8443/ ","","http://b.example","https://ops.example:8443"])"));
  const std::vector<std::string> kept = {"https://ops.example:8443", "http://b.example"};
  EXPECT_EQ(kept, config::GetBaseConfigure().AdminWebAllowedOrigins);
  EXPECT_NE(std::string::npos, Call(baseconfigure, "GET", "/api/baseconfigure")
                                   .body.find(R"("GlobalMaxConnections":10240,"AdminWebAllowedOrigins":["https://ops.example:8443","http://b.example"]})"));
  EXPECT_NE(std::string::npos, FileText().find("https://ops.example:8443"));

  ASSERT_EQ(R"({"ret":0})", put(""));  // a caller that knows no origins list
  EXPECT_EQ(kept, config::GetBaseConfigure().AdminWebAllowedOrigins);
  ASSERT_EQ(R"({"ret":0})", put("null"));
  EXPECT_EQ(kept, config::GetBaseConfigure().AdminWebAllowedOrigins);

  for (const char* cleared : {"[]", R"([" ","/"])"}) {
    ASSERT_EQ(R"({"ret":0})", put(R"(["http://x.example"])"));
    ASSERT_EQ(R"({"ret":0})", put(cleared));
    EXPECT_FALSE(config::GetBaseConfigure().AdminWebAllowedOrigins) << cleared;
    EXPECT_EQ(std::string::npos, FileText().find("AdminWebAllowedOrigins")) << cleared;
    EXPECT_EQ(std::string::npos, Call(baseconfigure, "GET", "/api/baseconfigure").body.find("Origins"));
  }
  EXPECT_EQ(400, Call(alterBaseConfigure, "PUT", "/api/baseconfigure",
                      R"({"AdminAccount":"admin","AdminWebAllowedOrigins":"http://x.example"})")
                     .status);
}

TEST_F(SystemApi, EmptyPasswordKeepsTheLoginAndANewOneEndsIt) {
  ASSERT_EQ(R"({"ret":0})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "pw1")).body);
  const std::string key = Sessions().Begin("admin", "", "127.0.0.1", 1);  // as a login would
  const std::string hash = config::GetBaseConfigure().AdminPassword;

  // The settings as the query sent them (password empty), account padded.
  EXPECT_EQ(R"({"ret":0})", Call(alterBaseConfigure, "PUT", "/api/baseconfigure",
                                 settingsBody(16601, " admin\\t", "", 99))
                                .body);
  EXPECT_EQ(hash, config::GetBaseConfigure().AdminPassword);
  EXPECT_EQ("admin", config::GetBaseConfigure().AdminAccount);
  EXPECT_EQ(SessionEnd::kOpen, Sessions().Check(key, 2));
  EXPECT_EQ(99, base::globalMaxConnections.load());

  // The same password again is no change either.
  Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "pw1"));
  EXPECT_EQ(SessionEnd::kOpen, Sessions().Check(key, 2));

  EXPECT_EQ(R"({"ret":0})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "pw2")).body);
  EXPECT_TRUE(config::VerifyPassword(config::GetBaseConfigure().AdminPassword, "pw2"));
  EXPECT_EQ(SessionEnd::kCredentials, Sessions().Check(key, 2));
  EXPECT_EQ(std::string::npos, FileText().find("pw2"));  // stored hashed only

  const std::string key2 = Sessions().Begin("admin", "", "127.0.0.1", 1);
  Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "root", ""));
  EXPECT_EQ(SessionEnd::kCredentials, Sessions().Check(key2, 2));
}

TEST_F(SystemApi, SettingsThatAreRefused) {
  struct Case {
    std::string body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"", 400, R"({"msg":"请求解析出错","ret":1})"},
      {"{\"AdminWebListenPort\":\"16601\"}", 400, R"({"msg":"请求解析出错","ret":1})"},
      {settingsBody(16601, "   ", "pw"), 200, R"({"msg":"账号或密码不能为空","ret":1})"},
      // no password sent and none stored
      {settingsBody(16601, "admin", ""), 200, R"({"msg":"账号或密码不能为空","ret":1})"},
      {settingsBody(70000, "admin", "pw"), 200,
       R"({"msg":"新的后端管理监听端口[70000]已被占用,修改设置失败","ret":1})"},
  };
  for (const auto& c : cases) {
    const Reply r = Call(alterBaseConfigure, "PUT", "/api/baseconfigure", c.body);
    EXPECT_EQ(c.status, r.status) << c.body;
    EXPECT_EQ(c.reply, r.body) << c.body;
  }
  EXPECT_EQ("", config::GetBaseConfigure().AdminAccount);
}

TEST_F(SystemApi, PortTestOnlyForANewPort) {
  const int fd = listenAnywhere();
  ASSERT_GE(fd, 0);
  const int busy = boundPort(fd);
  const Reply refused =
      Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(busy, "admin", "pw"));
  EXPECT_EQ("{\"msg\":\"新的后端管理监听端口[" + std::to_string(busy) +
                "]已被占用,修改设置失败\",\"ret\":1}",
            refused.body);
  EXPECT_EQ(16601, config::GetBaseConfigure().AdminWebListenPort);

  // The port in force is not tested again, even while it is taken.
  config::BaseConfigure c = config::GetBaseConfigure();
  c.AdminWebListenPort = busy;
  ASSERT_OK(config::SetBaseConfigure(c));
  EXPECT_EQ(R"({"ret":0})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(busy, "admin", "pw")).body);
  ::close(fd);

  // Port 0 always opens and is stored as sent.
  EXPECT_EQ(R"({"ret":0})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(0, "admin", "")).body);
  EXPECT_EQ(0, config::GetBaseConfigure().AdminWebListenPort);
}

TEST_F(SystemApi, UnsavedSettingsStillTakeEffect) {
  FreshStore();
  UseDefaultsWithoutFile();
  EXPECT_EQ(R"({"msg":"保存配置过程发生错误,请检测相关启动配置","ret":2})",
            Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "pw", 55)).body);
  EXPECT_EQ("admin", config::GetBaseConfigure().AdminAccount);
  EXPECT_EQ(55, base::globalMaxConnections.load());
}

TEST_F(SystemApi, StatusFiguresAndTheirForms) {
  Call(alterBaseConfigure, "PUT", "/api/baseconfigure", settingsBody(16601, "admin", "pw", 4321));
  const Reply r = Call(status, "GET", "/api/status");
  const auto v = BodyJson(r).as_object();
  EXPECT_EQ(0, v.at("ret").as_int64());
  const auto& data = v.at("data").as_object();
  const std::regex size(R"(\d+\.\d\d(B|KB|MB|GB|TB))");
  const std::regex percent(R"(\d+\.\d\d%)");
  const std::regex count(R"(\d+)");
  const std::pair<const char*, const std::regex*> expected[] = {
      {"totleMem", &size},          {"usedMem", &size},
      {"unusedMem", &size},         {"currentProcessUsedCPU", &percent},
      {"goroutine", &count},        {"processUsedMem", &size},
      {"currentConnections", &count}, {"maxConnections", &count},
      {"usedCPU", &percent},
  };
  ASSERT_EQ(std::size(expected) + 1, data.size());
  size_t i = 0;
  for (const auto& kv : data) {
    if (kv.key() == "values") continue;
    EXPECT_EQ(expected[i].first, std::string(kv.key()));
    EXPECT_TRUE(std::regex_match(Text(kv.value()), *expected[i].second))
        << kv.key() << "=" << Text(kv.value());
    ++i;
  }
  EXPECT_EQ("4321", Text(data.at("maxConnections")));
  EXPECT_NE("0", Text(data.at("goroutine")));
  // The same figures as numbers, in the same key order, after the texts.
  const auto& values = data.at("values").as_object();
  i = 0;
  for (const auto& kv : values) EXPECT_EQ(expected[i++].first, std::string(kv.key()));
  EXPECT_EQ(4321, values.at("maxConnections").as_int64());
  EXPECT_EQ(Text(data.at("totleMem")), formatFileSize(values.at("totleMem").as_int64()));
  EXPECT_EQ(Text(data.at("usedCPU")), core::Sprintf("%.2f%%", values.at("usedCPU").to_number<double>()));
}

// With the background sampler running the status request no longer holds
// its thread for the one-second CPU measurement.
TEST_F(SystemApi, StatusAnswersFromTheSamplerAtOnce) {
  StartStatusSampler(std::chrono::milliseconds(50));
  for (int i = 0; i < 200 && !LatestStatusSample(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(LatestStatusSample());
  const auto start = std::chrono::steady_clock::now();
  const Reply r = Call(status, "GET", "/api/status");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  const auto body = BodyJson(r);
  const auto& values = body.at("data").at("values").as_object();
  EXPECT_GT(values.at("totleMem").as_int64(), 0);
  EXPECT_GT(values.at("processUsedMem").as_int64(), 0);
  const double cpu = values.at("usedCPU").to_number<double>();
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 100.0);
}

TEST_F(SystemApi, TestVersionAndRestartReplies) {
  EXPECT_EQ(R"({"ret":0})", Call(test, "GET", "/api/test").body);
  EXPECT_EQ(R"({"ret":0,"version":"0.0.0"})", Call(queryVersion, "GET", "/version").body);
  SetVersion("v1.2.3");
  EXPECT_EQ(R"({"ret":0,"version":"v1.2.3"})", Call(queryVersion, "GET", "/version").body);

  std::atomic<int> restarts{0};
  SetRestartActionForTest([&](const std::vector<std::string>&) { ++restarts; });
  ResetRestartForTest();
  EXPECT_EQ(R"({"msg":"","ret":0})", Call(rebootProgram, "GET", "/api/reboot_program").body);
  EXPECT_EQ(R"({"msg":"","ret":0})", Call(rebootProgram, "GET", "/api/reboot_program").body);
  for (int i = 0; i < 500 && restarts.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, restarts.load());
  SetRestartActionForTest(nullptr);
}

}  // namespace
}  // namespace tarnwick::web
