// The outbound client and its readers against real loopback servers.
#include "util/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/jsonrec_fields.h"
#include "core/testing/assert_ok.h"
#include "util/testing/https_test_server.h"
#include "util/testing/log_capture.h"

namespace tarnwick::util {
namespace {

using testing::Certificate;
using testing::HttpsTestServer;
using testing::LogCapture;
using testing::ReceivedRequest;
using testing::ServerReply;

struct Answer {
  std::string Name;
  int Count = 0;
};
[[maybe_unused]] constexpr auto JsonFields(const Answer*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Name", &Answer::Name}, jr::Field{"Count", &Answer::Count}};
}

ServerReply reply(int status, std::string body) { return ServerReply{status, {}, std::move(body)}; }

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.URL = url;
  return r;
}

TEST(HttpClient, SendsMethodHeadersBodyAndUserAgent) {
  HttpsTestServer server([](const ReceivedRequest&) { return reply(200, "ok"); });
  HttpRequest r;
  r.Method = "PATCH";
  r.URL = server.BaseURL() + "/zones/1?x=1";
  r.AddHeader("Authorization", "Bearer t");
  r.AddHeader("Content-Type", "application/json");
  r.Body = R"({"content":"1.2.3.4"})";
  auto res = SendHTTPRequest(r);
  ASSERT_OK(res);
  EXPECT_EQ(res->Status, 200);
  EXPECT_EQ(res->Body, "ok");
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Method, "PATCH");
  EXPECT_EQ(got[0].Target, "/zones/1?x=1");
  EXPECT_EQ(got[0].Body, R"({"content":"1.2.3.4"})");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(got[0].Header("User-Agent"), UserAgent());
  EXPECT_EQ(UserAgent().rfind("tarnwick/", 0), 0u);
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(HttpClient, IgnoresProxiesFromTheEnvironment) {
  HttpsTestServer server([](const ReceivedRequest&) { return reply(200, "direct"); }, {.Tls = false});
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  auto res = SendHTTPRequest(get(server.BaseURL() + "/"));
  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_OK(res);
  EXPECT_EQ(res->Body, "direct");
}

TEST(HttpClient, CertificatesThatDoNotVerifyFailTheRequest) {
  for (auto cert : {Certificate::kSelfSigned, Certificate::kWrongName}) {
    HttpsTestServer server([](const ReceivedRequest&) { return reply(200, "{}"); }, {.Cert = cert});
    LogCapture log;
    const std::string url = server.BaseURL() + "/";
    Answer a;
    auto st = GetHTTPResponse(SendHTTPRequest(get(url)), url, a);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(server.Requests().empty());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0], "请求接口" + url + "失败! ERROR: " + st.error().Message());
  }
}

TEST(HttpClient, OnlyWebSchemesAreFetched) {
  auto res = SendHTTPRequest(get("file:///etc/hostname"));
  EXPECT_FALSE(res.ok());
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  int port;
  {
    HttpsTestServer gone([](const ReceivedRequest&) { return reply(200, ""); });
    port = gone.Port();
  }
  auto res = SendHTTPRequest(get("https://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().Message().empty());
}

// Status above 299: never decoded, the body (percent signs and all) and the
// status in the message; the record stays as it was.
TEST(HttpResponse, StatusAbove299IsAnErrorWithBodyAndStatus) {
  HttpsTestServer server([](const ReceivedRequest&) { return reply(404, R"({"Name":"100% gone"})"); });
  LogCapture log;
  const std::string url = server.BaseURL() + "/x";
  Answer a{"kept", 7};
  auto st = GetHTTPResponse(SendHTTPRequest(get(url)), url, a);
  ASSERT_FALSE(st.ok());
  const std::string want = "请求接口 " + url + R"( 失败! 返回内容: {"Name":"100% gone"} ,返回状态码: 404)" + "\n";
  EXPECT_EQ(st.error().Message(), want);
  EXPECT_EQ(a.Name, "kept");
  EXPECT_EQ(a.Count, 7);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{want.substr(0, want.size() - 1)});
}

TEST(HttpResponse, EmptyBodyIsSuccessAndLeavesTheRecord) {
  HttpsTestServer server([](const ReceivedRequest&) { return reply(200, ""); });
  const std::string url = server.BaseURL() + "/";
  Answer a{"kept", 7};
  EXPECT_OK(GetHTTPResponse(SendHTTPRequest(get(url)), url, a));
  EXPECT_EQ(a.Name, "kept");
}

TEST(HttpResponse, DecodesCaseInsensitivelyAndReportsBadJson) {
  HttpsTestServer server([](const ReceivedRequest& r) {
    return r.Path() == "/good" ? reply(200, R"({"name":"a","COUNT":3,"other":1})") : reply(200, "<html>");
  });
  LogCapture log;
  Answer a;
  const std::string good = server.BaseURL() + "/good";
  ASSERT_OK(GetHTTPResponse(SendHTTPRequest(get(good)), good, a));
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.Count, 3);
  const std::string bad = server.BaseURL() + "/bad?token=secret";
  auto st = GetHTTPResponse(SendHTTPRequest(get(bad)), bad, a);
  ASSERT_FALSE(st.ok());
  const std::string prefix = "请求接口" + server.BaseURL() + "/bad?token=…解析json结果失败! ERROR: ";
  EXPECT_EQ(st.error().Message().rfind(prefix, 0), 0u) << st.error().Message();
  EXPECT_EQ(log.Count("secret"), 0u);
}

// /hop/N redirects to /hop/N-1; /hop/0 answers.
TEST(HttpClient, FollowsAtMostTenRedirects) {
  HttpsTestServer server([](const ReceivedRequest& r) {
    const int n = std::stoi(r.Path().substr(5));
    if (n == 0) return reply(200, "arrived");
    return ServerReply{302, {{"Location", "/hop/" + std::to_string(n - 1)}}, ""};
  });
  auto ten = SendHTTPRequest(get(server.BaseURL() + "/hop/10"));
  ASSERT_OK(ten);
  EXPECT_EQ(ten->Body, "arrived");
  auto eleven = SendHTTPRequest(get(server.BaseURL() + "/hop/11"));
  EXPECT_FALSE(eleven.ok());
}

TEST(HttpClient, ProviderCallsFollowRedirectsToHttpsOnly) {
  HttpsTestServer plain([](const ReceivedRequest&) { return reply(200, "plain"); }, {.Tls = false});
  HttpsTestServer tls([&](const ReceivedRequest& req) {
    if (req.Path() == "/moved") return reply(200, "still https");
    const std::string to = req.Path() == "/tls" ? "/moved" : plain.BaseURL() + "/";
    return ServerReply{301, {{"Location", to}}, ""};
  });
  HttpRequest r = get(tls.BaseURL() + "/tls");
  r.HttpsRedirectsOnly = true;
  auto staying = SendHTTPRequest(r);
  ASSERT_OK(staying);
  EXPECT_EQ(staying->Body, "still https");
  r.URL = tls.BaseURL() + "/";
  EXPECT_FALSE(SendHTTPRequest(r).ok());
  EXPECT_TRUE(plain.Requests().empty());
  r.HttpsRedirectsOnly = false;
  auto res = SendHTTPRequest(r);
  ASSERT_OK(res);
  EXPECT_EQ(res->Body, "plain");
}

TEST(HttpClient, BodiesAboveTheCapAreReadErrors) {
  HttpsTestServer server([](const ReceivedRequest&) { return reply(500, std::string(2 << 20, 'x')); });
  LogCapture log;
  const std::string url = server.BaseURL() + "/";
  auto sent = SendHTTPRequest(get(url));
  ASSERT_OK(sent);
  ASSERT_TRUE(sent->ReadError.has_value());
  EXPECT_EQ(sent->Body.size(), kProviderBodyLimit);
  auto body = GetHTTPResponseOrg(sent, url);
  ASSERT_FALSE(body.ok());
  // The status message wins, quoting 512 bytes of the body.
  EXPECT_EQ(body.error().Message(),
            "请求接口 " + url + " 失败! 返回内容: " + std::string(512, 'x') + "… ,返回状态码: 500\n");

  HttpRequest small = get(url);
  small.MaxBodyBytes = kAddressPageLimit;
  auto page = SendHTTPRequest(small);
  ASSERT_OK(page);
  EXPECT_EQ(page->Body.size(), kAddressPageLimit);
  EXPECT_TRUE(page->ReadError.has_value());
}

TEST(Redaction, URLsLoseUserInfoQueryValuesAndFragment) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://u:p@h.example/p?token=s&x=1#frag", "https://h.example/p?token=…&x=…"},
      {"http://h:8080/hook?k", "http://h:8080/hook?…"},
      {"https://h/plain", "https://h/plain"},
      {"https://h/p?", "https://h/p?"},
      {"not a url?secret=1", "not a url?…"},
      {"https://user:pw@bad host/?a=1", "https://bad host/?…"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLForLog(c.in), c.out) << c.in;
}

TEST(Redaction, BodiesAreCutAtACharacterBoundary) {
  EXPECT_EQ(BodyForMessage("short"), "short");
  EXPECT_EQ(BodyForMessage(std::string(512, 'a')), std::string(512, 'a'));
  std::string chinese;
  while (chinese.size() < 600) chinese += "中";  // three bytes each; 512 is not a boundary
  const std::string cut = BodyForMessage(chinese);
  EXPECT_EQ(cut, chinese.substr(0, 510) + "…");
}

}  // namespace
}  // namespace tarnwick::util
