#include "config/webhook.h"

#include <gtest/gtest.h>

#include "util/testing/https_test_server.h"
#include "util/testing/log_capture.h"

namespace tarnwick::config {
namespace {

using util::testing::HttpsTestServer;
using util::testing::LogCapture;
using util::testing::ReceivedRequest;
using util::testing::ServerReply;

Domain domain(const char* zone, const char* sub, const char* status) {
  Domain d;
  d.DomainName = zone;
  d.SubDomain = sub;
  d.UpdateStatus = status;
  return d;
}

Domains results(std::vector<Domain> list) {
  Domains d;
  d.IpAddr = "203.0.113.7";
  d.IpDomains = std::move(list);
  return d;
}

TEST(Webhook, OverallResultAndPlaceholders) {
  struct Case {
    std::vector<Domain> domains;
    const char* result;
  };
  const Case cases[] = {
      {{}, "未改变"},
      {{domain("a.com", "", "未改变"), domain("b.com", "", "")}, "未改变"},
      {{domain("a.com", "", "成功"), domain("b.com", "", "未改变")}, "成功"},
      {{domain("a.com", "", "成功"), domain("b.com", "", "失败")}, "失败"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, WebhookResult(results(c.domains)));
  EXPECT_EQ("未改变", WebhookResult(Domains{}));

  const Domains d = results({domain("example.com", "home", "成功"), domain("example.org", "", "成功")});
  EXPECT_EQ("ip=203.0.113.7&r=成功&d=home.example.com,example.org #{ip}",
            WebhookReplacePara(d, "ip=#{ipAddr}&r=#{ipResult}&d=#{ipDomains} #{ip}", "成功"));
}

TEST(Webhook, RequestURLKeepsThePathAndReencodesTheQuery) {
  struct Case {
    const char* filled;
    const char* sent;
  };
  const Case cases[] = {
      {"http://h:8080/hook", "http://h:8080/hook?"},
      {"https://u:p@h/a%20b/c%2Fd?x=1 2&a=b,c#frag", "https://h/a%20b/c%2Fd?a=b%2Cc&x=1+2"},
      {"https://h/p?z=%41&y=%zz&k", "https://h/p?k=&z=A"},
      {"not a url", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.sent, WebhookRequestURL(c.filled)) << c.filled;
}

TEST(Webhook, SendsOnlyForResultsThatChangedSomething) {
  HttpsTestServer server([](const ReceivedRequest& r) {
    return ServerReply{r.Path() == "/fail" ? 500 : 200, {}, "ok"};
  });
  LogCapture log;
  DDNSTask task;
  task.WebhookURL = server.BaseURL() + "/hook?r=#{ipResult}&d=#{ipDomains}";
  const Domains updated = results({domain("example.com", "home", "成功"), domain("example.org", "", "未改变")});

  ExecWebhook(task, results({domain("example.com", "home", "未改变")}));
  EXPECT_TRUE(server.Requests().empty());

  ExecWebhook(task, updated);
  task.WebhookRequestBody = R"({"ip":"#{ipAddr}","result":"#{ipResult}"})";
  ExecWebhook(task, updated);
  task.WebhookRequestBody = "ip=#{ipAddr}";
  ExecWebhook(task, updated);
  const auto got = server.Requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("GET", got[0].Method);
  EXPECT_EQ("/hook?d=home.example.com%2Cexample.org&r=%E6%88%90%E5%8A%9F", got[0].Target);
  EXPECT_EQ("application/x-www-form-urlencoded", got[0].Header("Content-Type"));
  EXPECT_EQ("", got[0].Body);
  EXPECT_EQ("POST", got[1].Method);
  EXPECT_EQ("application/json", got[1].Header("Content-Type"));
  EXPECT_EQ(R"({"ip":"203.0.113.7","result":"成功"})", got[1].Body);
  EXPECT_EQ("application/x-www-form-urlencoded", got[2].Header("Content-Type"));
  EXPECT_EQ("ip=203.0.113.7", got[2].Body);
  EXPECT_EQ(3u, log.Count("Webhook调用成功, 返回数据: ok"));

  task.WebhookURL = server.BaseURL() + "/fail?token=hook-secret";
  ExecWebhook(task, results({domain("example.com", "", "失败")}));
  ASSERT_EQ(1u, log.Count("Webhook调用失败，Err："));
  EXPECT_EQ(0u, log.Count("hook-secret"));  // query values never reach the log
  task.WebhookURL = "::nonsense";
  ExecWebhook(task, updated);
  EXPECT_EQ(1u, log.Count("Webhook配置中的URL不正确"));
}

}  // namespace
}  // namespace tarnwick::config
