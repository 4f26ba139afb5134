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

TEST(Webhook, BothFamiliesOfATaskAreReportedOnce) {
  auto family = [](const char* ip, std::vector<Domain> list) {
    Domains d;
    d.IpAddr = ip;
    if (!list.empty()) d.IpDomains = std::move(list);
    return d;
  };
  const Domains v4 = family("203.0.113.7", {domain("example.com", "a", "未改变"), domain("example.com", "b", "成功")});
  EXPECT_EQ(v4, MergeFamilyResults({v4}));  // one family: as it is

  struct Case {
    const char* v6Address;
    std::vector<Domain> v6;
    const char* ipAddr;
    const char* aStatus;  // of a.example.com after merging
    const char* result;
  };
  const Case cases[] = {
      {"2001:db8::5", {domain("example.com", "a", "成功"), domain("example.com", "b", "未改变")}, "203.0.113.7,2001:db8::5",
       "成功", "成功"},
      {"", {domain("example.com", "a", "失败"), domain("example.com", "b", "失败")}, "203.0.113.7", "失败", "失败"},
      {"2001:db8::5", {domain("example.com", "a", ""), domain("example.com", "b", "")}, "203.0.113.7,2001:db8::5",
       "未改变", "成功"},
      {"2001:db8::5", {}, "203.0.113.7,2001:db8::5", "未改变", "成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipAddr);
    const Domains merged = MergeFamilyResults({v4, family(c.v6Address, c.v6)});
    EXPECT_EQ(c.ipAddr, merged.IpAddr);
    ASSERT_EQ(2u, merged.IpDomains->size());  // each name once
    EXPECT_EQ(c.aStatus, merged.IpDomains->at(0).UpdateStatus);
    EXPECT_EQ(c.result, WebhookResult(merged));
    EXPECT_EQ("a.example.com,b.example.com", WebhookReplacePara(merged, "#{ipDomains}", ""));
  }
}

}  // namespace
}  // namespace tarnwick::config
