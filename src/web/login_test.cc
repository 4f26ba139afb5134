// Login, logout and the token guard through the real server.
#include "web/login.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/local_time.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"
#include "ginutils/jwt.h"
#include "web/sessions.h"
#include "web/test_server.h"
#include "web/testing/login_state.h"

namespace tarnwick::web {
namespace {

using testing::HttpConnection;
using testing::HttpResult;
using testing::TestServer;
using namespace std::chrono_literals;

Router loginRoutes() {
  Router r;
  r.Add("POST", "/api/login", false, login);
  r.Add("PUT", "/api/logout", false, logout);
  r.Add("GET", "/api/sessions", true, sessionlist);
  r.Add("DELETE", "/api/session", true, deletesession);
  r.Add("DELETE", "/api/sessions", true, deleteallsessions);
  r.Add("GET", "/api/test", true, [](const Request& q) {
    return Reply::Ret(0).With("account", boost::json::string(q.account));
  });
  return r;
}

std::string loginBody(const std::string& account, const std::string& password) {
  boost::json::object o;
  o["Account"] = account;
  o["Password"] = password;
  return boost::json::serialize(o);
}

int64_t fakeNow = 0;
int64_t fakeClock() { return fakeNow * 1'000'000'000; }

class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    core::WebLogsResetForTest();
    testing::InstallBaseSettings("admin", "s3cret");
    ResetLoginStateForTest();
    // Counting without the waits, so that a test can fail many times fast;
    // the waits have tests of their own.
    GuessPolicy p = LoginGuessPolicy();
    p.firstDelay = p.maxDelay = 0ms;
    LoginGuesses().Reset(p);
  }
  void TearDown() override { core::SetClockForTest(nullptr); }

  HttpResult post(const std::string& body) { return server_.Fetch("POST", "/api/login", {}, body); }
  std::string loginOK() {
    const HttpResult r = post(loginBody("admin", "s3cret"));
    EXPECT_EQ(200, r.status);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(0, v["ret"].as_int64()) << r.body;
    return v.contains("token") ? std::string(v["token"].as_string()) : "";
  }
  // Why the guard refuses a token ("" when it passes).
  std::string endReason(const std::string& token) {
    const HttpResult r = server_.Fetch("GET", "/api/test", {{"Authorization", token}});
    if (r.body == R"({"account":"admin","ret":0})") return "";
    EXPECT_EQ(R"({"msg":"登录失效","ret":-1})", r.body);  // old callers see what they always saw
    return r.Header("X-Session-End");
  }
  HttpResult as(const std::string& token, const std::string& method, const std::string& target) {
    return server_.Fetch(method, target, {{"Authorization", token}});
  }
  // The reply body of a guarded request with the token as header value.
  std::string guarded(const std::string& header, const std::string& query = "") {
    const std::string target = query.empty() ? "/api/test" : "/api/test?Authorization=" + query;
    HeaderList h;
    if (!header.empty()) h.emplace_back("Authorization", header);
    const HttpResult r = server_.Fetch("GET", target, h);
    EXPECT_EQ(200, r.status);
    return r.body;
  }

  TestServer server_{loginRoutes()};
};

const char* kPassed = R"({"account":"admin","ret":0})";
const char* kRefused = R"({"msg":"登录失效","ret":-1})";

TEST_F(Login, GoodCredentialsGiveATokenTheGuardAccepts) {
  const HttpResult r = post(loginBody("admin", "s3cret"));
  ASSERT_EQ(200, r.status) << r.error;
  EXPECT_EQ(0u, r.body.rfind(R"({"msg":"登录成功","ret":0,"token":")", 0)) << r.body;
  const std::string token = std::string(boost::json::parse(r.body).at("token").as_string());
  EXPECT_EQ(kPassed, guarded(token));
  // The claims carry the account and the login's own session id.
  auto claims = ginutils::GetJWTToken(token, SigningKeyForTest());
  ASSERT_OK(claims);
  EXPECT_EQ("admin", claims->at("account").as_string());
  const auto listed = Sessions().List();
  ASSERT_EQ(1u, listed.size());
  EXPECT_EQ(16u, listed[0].id.size());
  EXPECT_EQ(listed[0].id, claims->at("loginkey").as_string());
  // Keys match without regard to letter case.
  EXPECT_EQ(200, post(R"({"account":"admin","PASSWORD":"s3cret"})").status);
  EXPECT_EQ(0, LoginFailureCount("127.0.0.1"));
}

TEST_F(Login, UnparseableBodyIs400AndCountsNothing) {
  for (const char* body : {"not json", "", "[]", R"({"Account":1,"Password":"s3cret"})"}) {
    const HttpResult r = post(body);
    EXPECT_EQ(400, r.status) << body;
    EXPECT_EQ(R"({"msg":"登录失败,登录请求解析出错","ret":1})", r.body) << body;
  }
  EXPECT_EQ(0, LoginFailureCount("127.0.0.1"));
}

TEST_F(Login, WrongOrUnsetCredentialsFailAndCount) {
  const char* kWrong = R"({"msg":"登录失败,账号或密码有误","ret":1})";
  for (auto [a, p] : {std::pair{"admin", "S3cret"}, {"Admin", "s3cret"}, {"admin ", "s3cret"},
                      {"admin", "s3cret "}, {"", ""}}) {
    EXPECT_EQ(kWrong, post(loginBody(a, p)).body) << a << "/" << p;
  }
  EXPECT_EQ(5, LoginFailureCount("127.0.0.1"));
  testing::InstallBaseSettings("", "");
  EXPECT_EQ(kWrong, post(loginBody("", "")).body);
  testing::InstallBaseSettings("admin", "");
  EXPECT_EQ(kWrong, post(loginBody("admin", "")).body);
  EXPECT_EQ(7, LoginFailureCount("127.0.0.1"));
}

// Login replies from source `from`, several on one connection.
struct LoginClient {
  explicit LoginClient(uint16_t port, const char* from) : c(port, "127.0.0.1", from) {}
  std::string Try(const std::string& password) {
    const HttpResult r = c.Send("POST", "/api/login", {}, loginBody("admin", password), true);
    EXPECT_EQ(200, r.status) << r.error;
    return std::string(boost::json::parse(r.body).at("msg").as_string());
  }
  HttpConnection c;
};

const char* kLockedOut = "登录错误次数太多,后台登录功能已禁用,请重启程序.";

std::vector<std::string> logMessages() {
  std::vector<std::string> out;
  for (const auto& e : core::WebLogsSince(0)) {
    std::string line = e.Log.substr(20);  // without the time
    while (!line.empty() && line.back() == '\n') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST_F(Login, NinetyNineFailuresLockOutOnlyTheirSource) {
  LoginClient guesser(server_.Port(), "127.0.0.2");
  for (int i = 0; i < 98; ++i) ASSERT_EQ("登录失败,账号或密码有误", guesser.Try("wrong")) << i;
  EXPECT_EQ(98, LoginFailureCount("127.0.0.2"));
  EXPECT_EQ("登录成功", guesser.Try("s3cret"));  // at 98 a good login still passes
  core::WebLogsResetForTest();  // it holds the last 100 lines only
  EXPECT_EQ("登录失败,账号或密码有误", guesser.Try("wrong"));
  EXPECT_EQ(99, LoginFailureCount("127.0.0.2"));
  EXPECT_EQ(kLockedOut, guesser.Try("s3cret"));
  EXPECT_EQ(kLockedOut, guesser.Try("wrong"));
  EXPECT_EQ(99, LoginFailureCount("127.0.0.2")) << "refused unexamined";

  // Everyone else logs in as before.
  EXPECT_FALSE(loginOK().empty());
  LoginClient neighbour(server_.Port(), "127.0.0.3");
  EXPECT_EQ("登录失败,账号或密码有误", neighbour.Try("wrong"));
  EXPECT_EQ("登录成功", neighbour.Try("s3cret"));
  EXPECT_EQ(kLockedOut, guesser.Try("s3cret"));

  // Each examined failure is logged with its source, never with what was
  // tried; the lock once.
  const std::vector<std::string> want = {
      "[127.0.0.2]后台登录失败,账号或密码有误",
      "[127.0.0.2]后台登录错误次数太多,已禁止该来源登录,直到程序重启",
      "[127.0.0.3]后台登录失败,账号或密码有误",
  };
  EXPECT_EQ(want, logMessages());
}

// With the real waits: a loop of wrong passwords as fast as one connection
// goes gets few of them examined, and the right password from another
// address passes at once.
TEST_F(Login, AGuessingLoopWaitsItsTurnAndKeepsNoOneElseOut) {
  LoginGuesses().Reset(LoginGuessPolicy());
  LoginClient guesser(server_.Port(), "127.0.0.2");
  int examined = 0, waited = 0;
  for (int i = 0; i < 150; ++i) {
    const std::string msg = guesser.Try("wrong");
    if (msg == "登录失败,账号或密码有误") ++examined;
    if (msg == "登录失败,尝试过于频繁,请稍后再试") ++waited;
  }
  EXPECT_EQ(150, examined + waited);
  EXPECT_GE(examined, 3);  // the free ones
  EXPECT_LT(examined, 99);
  EXPECT_GT(waited, 0);
  EXPECT_EQ(examined, LoginFailureCount("127.0.0.2"));
  EXPECT_FALSE(loginOK().empty());
}

TEST_F(Login, EachLoginHoldsUntilItsOwnLogout) {
  const std::string first = loginOK();
  const std::string second = loginOK();
  EXPECT_EQ(kPassed, guarded(first));
  EXPECT_EQ(kPassed, guarded(second));

  // A logout ends the session of the token it carries, and only that one.
  const HttpResult out = server_.Fetch("PUT", "/api/logout", {{"Authorization", second}});
  EXPECT_EQ(R"({"msg":"已注销登录","ret":0})", out.body);
  EXPECT_EQ("logout", endReason(second));
  EXPECT_EQ("", endReason(first));
  // Without a token it ends nothing.
  EXPECT_EQ(R"({"msg":"已注销登录","ret":0})", server_.Fetch("PUT", "/api/logout").body);
  EXPECT_EQ("", endReason(first));

  const std::string third = loginOK();
  EndEveryLogin();  // what a password change does
  EXPECT_EQ("password", endReason(first));
  EXPECT_EQ("password", endReason(third));
  EXPECT_EQ(kPassed, guarded(loginOK()));
}

TEST_F(Login, TheOldestOfTooManyLoginsEnds) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < SessionTable::kMaxSessions + 2; ++i) tokens.push_back(loginOK());
  EXPECT_EQ("evicted", endReason(tokens[0]));
  EXPECT_EQ("evicted", endReason(tokens[1]));
  for (size_t i = 2; i < tokens.size(); ++i) EXPECT_EQ("", endReason(tokens[i])) << i;
  EXPECT_EQ(SessionTable::kMaxSessions, Sessions().List().size());
}

TEST_F(Login, ASessionIsListedAndRevokedFromAnother) {
  const std::string laptop = [&] {
    const HttpResult r = server_.Fetch("POST", "/api/login", {{"User-Agent", "Laptop/1.0"}},
                                       loginBody("admin", "s3cret"));
    return std::string(boost::json::parse(r.body).at("token").as_string());
  }();
  const std::string phone = loginOK();

  auto list = boost::json::parse(as(phone, "GET", "/api/sessions").body).as_object();
  ASSERT_EQ(0, list["ret"].as_int64());
  const auto& data = list["data"].as_array();
  ASSERT_EQ(2u, data.size());
  // The newest first, the caller's own marked.
  EXPECT_TRUE(data[0].at("Current").as_bool());
  const auto& other = data[1].as_object();
  EXPECT_FALSE(other.at("Current").as_bool());
  EXPECT_EQ("Laptop/1.0", other.at("Device").as_string());
  EXPECT_EQ("127.0.0.1", other.at("Address").as_string());
  EXPECT_GT(other.at("LoginAt").as_int64(), 0);
  EXPECT_EQ(std::string::npos, boost::json::serialize(list).find(SigningKeyForTest()));

  const std::string id(other.at("Id").as_string());
  EXPECT_EQ(R"({"ret":0})", as(phone, "DELETE", "/api/session?id=" + id).body);
  EXPECT_EQ("revoked", endReason(laptop));
  EXPECT_EQ("", endReason(phone));
  EXPECT_EQ(R"({"msg":"该登录会话不存在或已结束","ret":1})",
            as(phone, "DELETE", "/api/session?id=" + id).body);

  // Everywhere: the caller's own session too.
  const std::string tablet = loginOK();
  EXPECT_EQ(R"({"ret":0})", as(phone, "DELETE", "/api/sessions").body);
  EXPECT_EQ("revoked", endReason(phone));
  EXPECT_EQ("revoked", endReason(tablet));
}

TEST_F(Login, AccountChangeEndsTheLogin) {
  const std::string token = loginOK();
  config::LockConfigureForWrite()->BaseConfigure.AdminAccount = "root";
  EXPECT_EQ(kRefused, guarded(token));
  config::LockConfigureForWrite()->BaseConfigure.AdminAccount = "admin";
  EXPECT_EQ(kPassed, guarded(token));
}

TEST_F(Login, QueryParameterWinsOverHeaderUnlessEmpty) {
  const std::string token = loginOK();
  EXPECT_EQ(kPassed, guarded("garbage", token));
  EXPECT_EQ(kRefused, guarded(token, "garbage"));
  // An empty query value falls back to the header.
  HeaderList h = {{"Authorization", token}};
  EXPECT_EQ(kPassed, server_.Fetch("GET", "/api/test?Authorization=&_=1", h).body);
}

TEST_F(Login, GuardRefusesEveryBadToken) {
  const std::string token = loginOK();
  const std::string key = Sessions().List().at(0).id;
  auto sign = [&](ginutils::Claims c, std::string_view signingKey = {}) {
    return *ginutils::GetJWTTokenString(c, signingKey.empty() ? SigningKeyForTest() : signingKey, 60s);
  };
  struct Case { const char* what; std::string header; };
  const Case cases[] = {
      {"no token", ""},
      {"Bearer prefix", "Bearer " + token},
      {"other signing key", sign({{"account", "admin"}, {"loginkey", key}}, std::string(32, 'z'))},
      {"old login key", sign({{"account", "admin"}, {"loginkey", "0123456789abcdef"}})},
      {"no login key", sign({{"account", "admin"}})},
      {"login key not a text", sign({{"account", "admin"}, {"loginkey", 5}})},
      {"empty account", sign({{"account", ""}, {"loginkey", key}})},
      {"other account", sign({{"account", "root"}, {"loginkey", key}})},
      {"alg none", core::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                       core::Base64URLEncode(R"({"account":"admin","loginkey":")" + key +
                                                 R"(","exp":9999999999})") + "."},
  };
  for (const auto& c : cases) EXPECT_EQ(kRefused, guarded(c.header)) << c.what;
  // A token of ours signed with another key is taken for one of an earlier
  // start; text that is no token of ours says nothing about a restart.
  EXPECT_EQ("restarted", endReason(cases[2].header));
  EXPECT_EQ("unknown", endReason("garbage"));
  // The same claims signed with this process's key pass.
  EXPECT_EQ(kPassed, guarded(sign({{"account", "admin"}, {"loginkey", key}})));
}

TEST_F(Login, TokenLastsTwentyFourHours) {
  fakeNow = 1'700'000'000;
  core::SetClockForTest(&fakeClock);
  const std::string token = loginOK();
  fakeNow += 60;
  EXPECT_EQ(kPassed, guarded(token));
  fakeNow += 24 * 3600 - 60;  // the second "exp" names
  EXPECT_EQ(kPassed, guarded(token));
  fakeNow += 2;
  EXPECT_EQ(kRefused, guarded(token));
  EXPECT_EQ("expired", endReason(token));
}

}  // namespace
}  // namespace tarnwick::web
