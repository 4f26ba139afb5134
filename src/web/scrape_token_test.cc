// The read-only scrape token of "/api/metrics", through the real route table
// on a real admin server: made and shown once behind the login, taken as a
// bearer token by the metrics route alone, independent of the login, and
// kept in the file only as its digest.
#include "web/scrape_token.h"

#include <gtest/gtest.h>

#include "config/store.h"
#include "core/jsonrec.h"
#include "web/api_test_fixture.h"

namespace tarnwick::web {
namespace {

class ScrapeToken : public testing_api::ApiOverHttpTest {
 protected:
  void SetUp() override {
    ApiOverHttpTest::SetUp();
    login_ = LoginToken();
  }

  // POST /api/metrics/token with the login token: the token it shows.
  std::string NewToken() {
    const auto r = server_->Fetch("POST", "/api/metrics/token", {{"Authorization", login_}});
    auto v = core::jsonrec::Parse(r.body);
    EXPECT_TRUE(v.ok() && v->is_object() && v->at("ret") == 0) << r.body;
    if (!v.ok() || !v->is_object() || !v->as_object().contains("token")) return "";
    return std::string(v->at("token").as_string());
  }

  // Whether the metrics route answers the figures for this header value.
  bool Scrapes(const std::string& authorization) {
    const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", authorization}});
    return m.status == 200 && m.body.find("# TYPE tarnwick_rule_enabled gauge\n") != std::string::npos;
  }

  static constexpr const char* kRefused = R"({"msg":"登录失效","ret":-1})";
  std::string login_;
};

TEST_F(ScrapeToken, OpensTheMetricsRouteAndNoOther) {
  EXPECT_EQ(R"({"data":{"Set":false},"ret":0})",
            server_->Fetch("GET", "/api/metrics/token", {{"Authorization", login_}}).body);
  const std::string token = NewToken();
  ASSERT_EQ(64u, token.size());
  EXPECT_EQ(R"({"data":{"Set":true},"ret":0})",
            server_->Fetch("GET", "/api/metrics/token", {{"Authorization", login_}}).body);

  // The header forms a scraper sends, and ones that are not the token.
  const std::pair<std::string, bool> headers[] = {
      {"Bearer " + token, true},
      {"bearer  " + token, true},  // the scheme word in any case, blanks between
      {token, false},              // no scheme word
      {"Basic " + token, false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + token + "0", false},
      {"Bearer ", false},
  };
  for (const auto& [value, works] : headers) EXPECT_EQ(works, Scrapes(value)) << value;
  // Only as a header: a query parameter is where the login token may go.
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/metrics?Authorization=" + token).body);
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/metrics?Authorization=Bearer%20" + token).body);

  // Never a login: every other guarded route refuses it, the token's own
  // routes included.
  const std::pair<const char*, const char*> others[] = {
      {"GET", "/api/test"},          {"GET", "/api/rulelist"},       {"GET", "/api/baseconfigure"},
      {"GET", "/api/logs"},          {"GET", "/api/metrics/token"},  {"POST", "/api/metrics/token"},
      {"DELETE", "/api/metrics/token"}, {"PUT", "/api/baseconfigure"}, {"GET", "/api/whitelist"},
  };
  for (const auto& [method, path] : others) {
    for (const std::string& value : {"Bearer " + token, token}) {
      EXPECT_EQ(kRefused, server_->Fetch(method, path, {{"Authorization", value}}).body) << method << " " << path;
    }
  }
  EXPECT_TRUE(Scrapes("Bearer " + token));  // nothing above replaced or removed it
  // The login token still reads the figures as before.
  EXPECT_TRUE(Scrapes(login_));
}

TEST_F(ScrapeToken, OutlivesLoginsLogoutsAndPasswordChanges) {
  const std::string token = NewToken();
  const std::string again = LoginToken();  // a browser login elsewhere
  EXPECT_TRUE(Scrapes("Bearer " + token));
  ASSERT_EQ(R"({"msg":"已注销登录","ret":0})",
            server_->Fetch("PUT", "/api/logout", {{"Authorization", login_}}).body);
  EXPECT_FALSE(Scrapes(login_));
  EXPECT_TRUE(Scrapes("Bearer " + token));

  login_ = LoginToken();
  config::BaseConfigure b = config::GetBaseConfigure();
  b.AdminPassword = "new password";
  const std::string body = core::jsonrec::Serialize(core::jsonrec::ToValue(b));
  const auto put = server_->Fetch("PUT", "/api/baseconfigure",
                                  {{"Authorization", login_}, {"Content-Type", "application/json"}}, body);
  ASSERT_EQ(R"({"ret":0})", put.body);
  EXPECT_EQ(kRefused, server_->Fetch("GET", "/api/test", {{"Authorization", login_}}).body);
  EXPECT_TRUE(Scrapes("Bearer " + token));
}

TEST_F(ScrapeToken, ANewTokenEndsTheOldOneAndDeleteEndsBoth) {
  const std::string first = NewToken();
  const std::string second = NewToken();
  ASSERT_NE(first, second);
  EXPECT_FALSE(Scrapes("Bearer " + first));
  EXPECT_TRUE(Scrapes("Bearer " + second));
  EXPECT_EQ(R"({"ret":0})", server_->Fetch("DELETE", "/api/metrics/token", {{"Authorization", login_}}).body);
  EXPECT_FALSE(Scrapes("Bearer " + second));
  EXPECT_EQ(R"({"data":{"Set":false},"ret":0})",
            server_->Fetch("GET", "/api/metrics/token", {{"Authorization", login_}}).body);
}

// The file keeps the digest alone, under a key that is there only while a
// token is set, and a restart reads it back.
TEST_F(ScrapeToken, TheFileKeepsOnlyTheDigest) {
  const std::string before = FileText();
  ASSERT_EQ(std::string::npos, before.find("MetricsConfigure"));
  const std::string token = NewToken();
  const std::string text = FileText();
  EXPECT_EQ(std::string::npos, text.find(token));
  EXPECT_NE(std::string::npos, text.find(R"("MetricsConfigure": {)")) << text;
  EXPECT_NE(std::string::npos, text.find(ScrapeTokenHash(token))) << text;
  auto parsed = config::ParseProgramConfigure(text);
  ASSERT_OK(parsed);
  ASSERT_TRUE(parsed->MetricsConfigure.has_value());
  EXPECT_EQ(ScrapeTokenHash(token), parsed->MetricsConfigure->ScrapeTokenSHA256);
  // Nothing shows it again.
  for (const char* path : {"/api/metrics/token", "/api/baseconfigure", "/api/logs"}) {
    EXPECT_EQ(std::string::npos,
              server_->Fetch("GET", path, {{"Authorization", login_}}).body.find(token)) << path;
  }

  EXPECT_EQ(R"({"ret":0})", server_->Fetch("DELETE", "/api/metrics/token", {{"Authorization", login_}}).body);
  EXPECT_EQ(before, FileText());
}

}  // namespace
}  // namespace tarnwick::web
