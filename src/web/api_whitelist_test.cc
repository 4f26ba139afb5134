#include "web/api_whitelist.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/safe_check.h"
#include "config/safe_list.h"
#include "core/local_time.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "web/api_test_fixture.h"
#include "web/guess_throttle.h"

namespace tarnwick::web {
namespace {

using namespace testing_api;

std::atomic<int64_t> fakeNanos{0};
int64_t fakeClock() { return fakeNanos.load(); }
constexpr int64_t kNow = 1658104200;  // 2022-07-18 08:30:00 local time

std::string after(int64_t hours) { return core::LocalTimeText(kNow + hours * 3600); }

// Runs a request through the real route table, as the server would after
// its chain: path parameter filled in from the matched route.
Reply route(const std::string& method, const std::string& target, HeaderList headers = {},
            const std::string& remoteIP = "127.0.0.1", const std::string& body = "") {
  static const Router router = [] {
    Router r;
    RegisterRoutes(r);
    return r;
  }();
  Request req = Request::Make(method, target, body, std::move(headers), remoteIP);
  const Router::Match m = router.Find(req.method, req.path);
  if (m.route == nullptr) return Reply::Text(404, "404 page not found");
  if (!m.paramName.empty()) {
    req.paramName = m.paramName;
    req.params = {m.param};
  }
  return m.route->handler(req);
}

// "Basic " and the Base64 of "u:p".
constexpr const char* kGoodAuth = "Basic dTpw";

class AccessListApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    fakeNanos = kNow * 1'000'000'000 + 250'000'000;
    core::SetClockForTest(&fakeClock);
    UseDefaultsWithFile();
    SelfServiceGuesses().Reset();
  }
  void TearDown() override {
    core::SetClockForTest(nullptr);
    ApiTest::TearDown();
  }
  static void configure(const std::string& url, const std::string& account,
                        const std::string& password) {
    ASSERT_OK(config::SetWhiteListBaseConfigure(36, url, account, password));
  }
};

TEST_F(AccessListApi, SettingsQueryHidesThePasswordAndAnEmptyOneKeepsIt) {
  const std::string put =
      R"({"URL":"abc","ActivelifeDuration":12,"BasicAccount":"  u ","BasicPassword":"p"})";
  EXPECT_EQ(R"({"ret":0})", Call(alterWhitelistConfigure, "PUT", "/api/whitelist/configure", put).body);
  const std::string shown = Call(whitelistConfigure, "GET", "/api/whitelist/configure").body;
  EXPECT_EQ(
      R"({"data":{"URL":"abc","ActivelifeDuration":12,"BasicAccount":"u","BasicPassword":""},"ret":0})",
      shown);
  EXPECT_EQ(std::string::npos, FileText().find("\"BasicPassword\": \"p\""));

  // Sending the settings back as shown keeps the password.
  const std::string shownData = core::jsonrec::Serialize(BodyJson(Reply::Raw(200, "", shown)).at("data"));
  EXPECT_EQ(R"({"ret":0})", Call(alterWhitelistConfigure, "PUT", "/api/whitelist/configure", shownData).body);
  EXPECT_EQ(200, route("GET", "/wl/abc", {{"Authorization", kGoodAuth}}).status);
}

TEST_F(AccessListApi, SettingsThatAreRefused) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"", 400, R"({"msg":"修改请求解析出错","ret":1})"},
      {R"({"ActivelifeDuration":"36"})", 400, R"({"msg":"修改请求解析出错","ret":1})"},
      {R"({"BasicAccount":" \t ","BasicPassword":"p"})", 200, R"({"msg":"账号或密码不能为空","ret":1})"},
      {R"({"BasicAccount":"u","BasicPassword":""})", 200, R"({"msg":"账号或密码不能为空","ret":1})"},
  };
  for (const auto& c : cases) {
    const Reply r = Call(alterWhitelistConfigure, "PUT", "/api/whitelist/configure", c.body);
    EXPECT_EQ(c.status, r.status) << c.body;
    EXPECT_EQ(c.reply, r.body) << c.body;
  }
  FreshStore();
  UseDefaultsWithoutFile();
  EXPECT_EQ(R"({"msg":"保存白名单配置出错","ret":1})",
            Call(alterWhitelistConfigure, "PUT", "/api/whitelist/configure",
                 R"({"BasicAccount":"u","BasicPassword":"p"})")
                .body);
}

TEST_F(AccessListApi, FlushAddsOrRenewsWithTheListsDefaultLife) {
  struct Case {
    const char* target;
    std::string effective;
  };
  const Case cases[] = {
      {"/api/whitelist/flush?ip=1.2.3.4", after(36)},
      {"/api/whitelist/flush?ip=1.2.3.4&life=-3", after(36)},
      {"/api/whitelist/flush?ip=1.2.3.4&life=abc", after(36)},
      {"/api/whitelist/flush?ip=1.2.3.4&life=5", after(5)},
      {"/api/whitelist/flush?ip=1.2.3.4&life=+7", after(36)},  // "+" in a query is a blank
      {"/api/whitelist/flush?ip=1.2.3.4&life=%2B7&life=9", after(7)},
      {"/api/whitelist/flush?ip=fe80::1%25eth0&life=2", after(2)},
      {"/api/blacklist/flush?ip=5.6.7.8", after(666666)},
      {"/api/blacklist/flush?ip=5.6.7.8&life=0", after(666666)},
      {"/api/blacklist/flush?ip=5.6.7.8&life=x1", after(666666)},
      {"/api/blacklist/flush?ip=5.6.7.8&life=3", after(3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("{\"data\":\"" + c.effective + "\",\"ret\":0}", route("PUT", c.target).body) << c.target;
  }
  EXPECT_EQ("{\"data\":[{\"IP\":\"1.2.3.4\",\"Effectivetime\":\"" + after(7) +
                "\"},{\"IP\":\"fe80::1%eth0\",\"Effectivetime\":\"" + after(2) + "\"}],\"ret\":0}",
            route("GET", "/api/whitelist").body);
  EXPECT_EQ("{\"data\":[{\"IP\":\"5.6.7.8\",\"Effectivetime\":\"" + after(3) + "\"}],\"ret\":0}",
            route("GET", "/api/blacklist").body);
}

// The admission check compares texts with the client's address as the relay
// prints it, so an add in any other spelling is refused with a reason; a
// delete takes any text, so hand-edited junk can still be removed.
TEST_F(AccessListApi, AddsRefuseAddressesNoClientCouldMatch) {
  struct Case {
    const char* ip;  // as sent in the query
    const char* msg;
  };
  const std::string tooLong(5000, '1');
  const Case cases[] = {
      {"", "IP不能为空"},
      {"nas.lan", "IP格式不正确: nas.lan"},
      {"1.2.3.4%20", "IP格式不正确: 1.2.3.4 "},
      {"1.2.3", "IP格式不正确: 1.2.3"},
      {"2001:DB8::1", "IP请写成 2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "IP请写成 2001:db8::1"},
      {"::ffff:10.0.0.1", "IPv4映射的地址请写成 10.0.0.1"},
      {"2001:db8::1%25eth0", "IP请写成 2001:db8::1"},
      {"fe80::1", "链路本地地址需带网卡名, 如 fe80::1%eth0"},
      {"fe80::1%25", "IP格式不正确: fe80::1%"},
      {"FE80::1%25eth0", "IP请写成 fe80::1%eth0"},
      {tooLong.c_str(), "IP格式不正确: 长度5000超过61"},
  };
  for (const char* list : {"whitelist", "blacklist"}) {
    for (const auto& c : cases) {
      const std::string target = std::string("/api/") + list + "/flush?ip=" + c.ip;
      EXPECT_EQ(std::string(R"({"msg":")") + c.msg + R"(","ret":1})", route("PUT", target).body) << target;
    }
    EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", std::string("/api/") + list).body);
  }
  // Entries a hand-edited file holds in such spellings can still be deleted.
  {
    auto c = config::LockConfigureForWrite();
    c->WhiteListConfigure.WhiteList = {{"nas.lan", after(1)}};
  }
  EXPECT_EQ(R"({"ret":0})", route("DELETE", "/api/whitelist?ip=nas.lan").body);
  EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", "/api/whitelist").body);
}

// A comment rides on the entry: set with the add or on its own, kept by a
// renewal that sends none, and in the file only where one is set.
TEST_F(AccessListApi, EntriesCarryAComment) {
  for (const std::string list : {"whitelist", "blacklist"}) {
    const std::string api = "/api/" + list;
    ASSERT_EQ(0u, route("PUT", api + "/flush?ip=10.0.0.1&life=5&comment=%20NAS%20backup%20").body.find(
                      R"({"data":")"));
    route("PUT", api + "/flush?ip=10.0.0.2&life=5");
    route("PUT", api + "/flush?ip=10.0.0.1&life=6");  // a renewal keeps the comment
    EXPECT_EQ("{\"data\":[{\"IP\":\"10.0.0.1\",\"Effectivetime\":\"" + after(6) +
                  "\",\"Comment\":\"NAS backup\"},{\"IP\":\"10.0.0.2\",\"Effectivetime\":\"" +
                  after(5) + "\"}],\"ret\":0}",
              route("GET", api).body)
        << list;
    EXPECT_NE(std::string::npos, FileText().find("\"Comment\": \"NAS backup\"")) << FileText();

    // On its own: the time stays.
    EXPECT_EQ(R"({"ret":0})", route("PUT", api + "/comment?ip=10.0.0.2&comment=phone").body);
    EXPECT_EQ(R"({"ret":0})", route("PUT", api + "/comment?ip=10.0.0.1&comment=").body);
    EXPECT_EQ("{\"data\":[{\"IP\":\"10.0.0.1\",\"Effectivetime\":\"" + after(6) +
                  "\"},{\"IP\":\"10.0.0.2\",\"Effectivetime\":\"" + after(5) +
                  "\",\"Comment\":\"phone\"}],\"ret\":0}",
              route("GET", api).body)
        << list;

    const std::string tooLong(201, 'x');
    const std::string notListed = list == "whitelist" ? "该IP不在白名单中" : "该IP不在黑名单中";
    const std::pair<std::string, std::string> refused[] = {
        {api + "/comment?ip=10.0.0.9&comment=x", notListed},
        {api + "/comment?ip=10.0.0.2&comment=" + tooLong, "备注不能超过200字节"},
        {api + "/flush?ip=10.0.0.3&comment=" + tooLong, "备注不能超过200字节"},
        {api + "/flush?ip=10.0.0.3&comment=a%0Ab", "备注不能包含换行等控制字符"},
    };
    const std::string before = FileText();
    for (const auto& [target, msg] : refused) {
      EXPECT_EQ(R"({"msg":")" + msg + R"(","ret":1})", route("PUT", target).body) << target;
    }
    EXPECT_EQ(before, FileText());
  }
}

TEST_F(AccessListApi, ListsPurgeAndDelete) {
  EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", "/api/whitelist").body);
  EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", "/api/blacklist").body);
  route("PUT", "/api/whitelist/flush?ip=10.0.0.1&life=1");
  route("PUT", "/api/whitelist/flush?ip=10.0.0.2&life=3");
  route("PUT", "/api/blacklist/flush?ip=2001:db8::3");

  // Two hours on, "10.0.0.1" has lapsed and the query drops it.
  fakeNanos += int64_t{2} * 3600 * 1'000'000'000;
  EXPECT_EQ("{\"data\":[{\"IP\":\"10.0.0.2\",\"Effectivetime\":\"" + after(3) + "\"}],\"ret\":0}",
            route("GET", "/api/whitelist").body);

  // Deleting an unlisted address succeeds without writing the file.
  const std::string before = FileText();
  EXPECT_EQ(R"({"ret":0})", route("DELETE", "/api/blacklist?ip=zzz").body);
  EXPECT_EQ(before, FileText());
  EXPECT_EQ(R"({"ret":0})", route("DELETE", "/api/blacklist?ip=2001:db8::3").body);
  EXPECT_EQ(R"({"ret":0})", route("DELETE", "/api/whitelist?ip=10.0.0.2").body);
  EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", "/api/whitelist").body);
  EXPECT_EQ(R"({"data":null,"ret":0})", route("GET", "/api/blacklist").body);
}

TEST_F(AccessListApi, SaveFailuresAreReportedButTheChangeStays) {
  FreshStore();
  UseDefaultsWithoutFile();
  EXPECT_EQ(R"({"msg":"刷新IP有效期出错","ret":1})", route("PUT", "/api/whitelist/flush?ip=10.0.0.1").body);
  EXPECT_EQ(R"({"msg":"刷新IP有效期出错","ret":1})", route("PUT", "/api/blacklist/flush?ip=10.0.0.2").body);
  EXPECT_TRUE(config::SafeCheck("whitelist", "10.0.0.1"));
  EXPECT_FALSE(config::SafeCheck("blacklist", "10.0.0.2"));
  EXPECT_EQ(R"({"msg":"删除白名单指定IP出错","ret":1})", route("DELETE", "/api/whitelist?ip=10.0.0.1").body);
  EXPECT_EQ(R"({"msg":"删除黑名单指定IP出错","ret":1})", route("DELETE", "/api/blacklist?ip=10.0.0.2").body);
  EXPECT_FALSE(config::SafeCheck("whitelist", "10.0.0.1"));
  EXPECT_TRUE(config::SafeCheck("blacklist", "10.0.0.2"));
}

TEST_F(AccessListApi, SelfServiceWhitelistsTheTcpPeer) {
  configure("abc", "u", "p");
  const Reply r = route("GET", "/wl/abc?x=1",
                        {{"Authorization", kGoodAuth}, {"X-Forwarded-For", "9.9.9.9"},
                         {"X-Real-IP", "8.8.8.8"}},
                        "10.1.2.3");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("{\" effective_time\":\"" + after(36) +
                "\",\"ip\":\"10.1.2.3\",\"msg\":\"IP已记录进白名单\",\"ret\":0}",
            r.body);
  EXPECT_TRUE(config::SafeCheck("whitelist", "10.1.2.3"));
  EXPECT_FALSE(config::SafeCheck("whitelist", "9.9.9.9"));

  // Again an hour later: renewed from now, still one entry.
  fakeNanos += int64_t{3600} * 1'000'000'000;
  route("GET", "/wl/abc", {{"Authorization", kGoodAuth}}, "10.1.2.3");
  EXPECT_EQ("{\"data\":[{\"IP\":\"10.1.2.3\",\"Effectivetime\":\"" + after(37) + "\"}],\"ret\":0}",
            route("GET", "/api/whitelist").body);
}

TEST_F(AccessListApi, SelfServiceSegmentIsCheckedBeforeCredentials) {
  struct Case {
    const char* url;  // configured segment
    const char* target;
    const char* auth;  // nullptr: no header
    int status;
  };
  const Case cases[] = {
      {"abc", "/wl", kGoodAuth, 404},
      {"abc", "/wl/abd", kGoodAuth, 404},
      {"abc", "/wl/ABC", kGoodAuth, 404},
      {"abc", "/wl/abc/x", kGoodAuth, 404},
      {"abc", "/wl/abc", nullptr, 401},
      {"abc", "/wl/abc", "basic dTpw", 401},
      {"abc", "/wl/abc", "Basic  dTpw", 401},
      {"abc", "/wl/abc", "Basic dTpx", 401},        // u:q
      {"abc", "/wl/abc", "Basic dTpwcA==", 401},    // u:pp
      {"abc", "/wl/abc", "Basic dTpw ", 401},
      {"abc", "/wl/abc", "Bearer dTpw", 401},
      {"abc", "/wl/abc", kGoodAuth, 200},
      {"a b", "/wl/a%20b", kGoodAuth, 200},  // the segment is percent-decoded
      {"", "/wl", nullptr, 401},
      {"", "/wl?x=1", kGoodAuth, 200},
      {"", "/wl/abc", kGoodAuth, 404},
      {"a/b", "/wl/a/b", kGoodAuth, 404},
      {"a/b", "/wl/a%2Fb", kGoodAuth, 404},
  };
  for (const auto& c : cases) {
    configure(c.url, "u", "p");
    SelfServiceGuesses().Reset();  // each row is a first visit
    HeaderList h;
    if (c.auth) h.emplace_back("Authorization", c.auth);
    const Reply r = route("GET", c.target, h);
    EXPECT_EQ(c.status, r.status) << c.url << " " << c.target << " " << (c.auth ? c.auth : "-");
    if (c.status == 200) continue;
    // No route at all ("/wl/a/b") gets the server's not-found text instead.
    EXPECT_TRUE(r.body.empty() || r.body == "404 page not found") << r.body;
    const bool challenged = !r.headers.empty() && r.headers[0].first == "WWW-Authenticate" &&
                            r.headers[0].second == "Basic realm=\"Authorization Required\"";
    EXPECT_EQ(c.status == 401, challenged) << c.target;
  }
}

TEST_F(AccessListApi, RepeatedSelfServiceFailuresWaitForTheirTurn) {
  configure("", "u", "p");
  GuessPolicy p;
  p.firstDelay = std::chrono::milliseconds(300);
  SelfServiceGuesses().Reset(p);
  auto attempt = [](const char* auth, const char* from) {
    return route("GET", "/wl", {{"Authorization", auth}}, from).status;
  };
  // Without credentials (a browser's first request) nothing is counted.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(401, route("GET", "/wl", {}, "10.0.0.7").status);
  // A few mistakes are free; after them the right password must wait its turn.
  for (int i = 0; i < p.freeFailures; ++i) EXPECT_EQ(401, attempt("Basic dTpx", "10.0.0.7"));
  EXPECT_EQ(401, attempt(kGoodAuth, "10.0.0.7"));
  EXPECT_EQ(200, attempt(kGoodAuth, "10.0.0.8"));  // another source is not held up
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(200, attempt(kGoodAuth, "10.0.0.7"));

  // A guessing loop gets one examined guess per turn: a hundred guesses cost
  // a few password checks, not a hundred.
  SelfServiceGuesses().Reset();
  timespec a{}, b{};
  auto cpuMillis = [](const timespec& x, const timespec& y) {
    return (y.tv_sec - x.tv_sec) * 1e3 + (y.tv_nsec - x.tv_nsec) / 1e6;
  };
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  EXPECT_EQ(401, attempt("Basic dTpx", "10.0.0.9"));
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  const double one = cpuMillis(a, b);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(401, attempt("Basic dTpx", "10.0.0.9"));
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  EXPECT_LT(cpuMillis(a, b), 20 * one);
  SelfServiceGuesses().Reset();
}

TEST_F(AccessListApi, SelfServiceWithoutCredentialsConfiguredAlwaysAsks) {
  // The default: empty account and password.
  for (const char* auth : {"", "Basic Og==", "Basic Og", kGoodAuth}) {
    EXPECT_EQ(401, route("GET", "/wl", {{"Authorization", auth}}).status) << auth;
  }
  EXPECT_FALSE(config::SafeCheck("whitelist", "127.0.0.1"));
}

TEST_F(AccessListApi, SelfServiceSaveFailure) {
  FreshStore();
  UseDefaultsWithoutFile();
  // In memory only: this save fails too.
  EXPECT_FALSE(config::SetWhiteListBaseConfigure(36, "", "u", "p").ok());
  EXPECT_EQ(R"({"msg":"记录白名单IP出错","ret":1})",
            route("GET", "/wl", {{"Authorization", kGoodAuth}}, "192.168.1.9").body);
  EXPECT_TRUE(config::SafeCheck("whitelist", "192.168.1.9"));
}

}  // namespace
}  // namespace tarnwick::web
