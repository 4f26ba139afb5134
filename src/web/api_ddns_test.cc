// The DNS task routes behind the real route table and the real admin server,
// over loopback, with a login token.
#include "web/api_ddns.h"

#include <gtest/gtest.h>

#include "config/ddns_task_list.h"
#include "core/testing/assert_ok.h"
#include "web/api_test_fixture.h"
#include "web/login.h"
#include "web/test_server.h"
#include "web/testing/login_state.h"

namespace tarnwick::web {
namespace {

using testing_api::ApiTest;

constexpr const char* kSecret = "s3cret-value";

class DDNSApi : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    ResetLoginStateForTest();
  }
  void TearDown() override {
    server_.reset();
    ApiTest::TearDown();
  }
  void start() {
    config::BaseConfigure c = config::GetBaseConfigure();
    c.AdminAccount = "admin";
    c.AdminPassword = "pw";
    (void)config::SetBaseConfigure(c);
    Router r;
    RegisterRoutes(r);
    server_ = std::make_unique<testing::TestServer>(std::move(r));
    const auto login = server_->Fetch("POST", "/api/login", {}, R"({"Account":"admin","Password":"pw"})");
    auto v = core::jsonrec::Parse(login.body);
    ASSERT_OK(v) << login.body;
    token_ = std::string(v->at("token").as_string());
  }
  testing::HttpResult call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = server_->Fetch(method, target, {{"Authorization", token_}}, body);
    EXPECT_EQ(std::string::npos, r.body.find(kSecret)) << method << " " << target;
    return r;
  }
  std::string body(const std::string& method, const std::string& target, const std::string& b = "") {
    return call(method, target, b).body;
  }
  static std::string task(const std::string& provider, const std::string& extra = "",
                          const std::string& secret = kSecret) {
    return R"({"TaskName":"home","TaskKey":"given","TaskType":"IPv4","Enable":true,"GetType":"url",)"
           R"("Domains":["www.example.com"],"DNS":{"Name":")" +
           provider + R"(","ID":"key-id","Secret":")" + secret + "\"}" + extra + "}";
  }

  std::unique_ptr<testing::TestServer> server_;
  std::string token_;
};

TEST_F(DDNSApi, EveryRouteNeedsTheToken) {
  UseDefaultsWithFile();
  start();
  const char* kRefused = R"({"msg":"登录失效","ret":-1})";
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/ddnstasklist"}, {"POST", "/api/ddns"}, {"PUT", "/api/ddns?key=k"},
           {"DELETE", "/api/ddns?key=k"}, {"GET", "/api/ddns/enable?key=k&enable=true"},
           {"GET", "/api/ddnsconfigure"}, {"PUT", "/api/ddnsconfigure"}}) {
    EXPECT_EQ(kRefused, server_->Fetch(method, target, {}, task("alidns")).body) << method << " " << target;
  }
  EXPECT_TRUE(config::GetDDNSTaskList().empty());
  EXPECT_EQ(R"({"data":null,"ret":0})", body("GET", "/api/ddnstasklist"));
}

TEST_F(DDNSApi, ListingBlanksSecretsAndAnUnchangedItemKeepsThem) {
  UseDefaultsWithFile();
  start();
  EXPECT_EQ(R"({"msg":"","ret":0})", body("POST", "/api/ddns", task("alidns")));
  EXPECT_EQ(R"({"msg":"","ret":0})", body("POST", "/api/ddns", task("callback", "", "ip=#{ip}")));
  auto list = config::GetDDNSTaskList();
  ASSERT_EQ(2u, list.size());
  EXPECT_NE("given", list[0].TaskKey);
  EXPECT_EQ(16u, list[0].TaskKey.size());
  EXPECT_EQ(config::DefaultIPv4AddressServices(), *list[0].URL);
  EXPECT_NE(std::string::npos, FileText().find(kSecret));

  // A pass's results carry a copy of the task; its secret is blanked too.
  config::Domains info;
  info.IpAddr = "203.0.113.7";
  info.IpDomains = std::vector<config::Domain>{{"example.com", "www", "成功", "2022-07-18 08:30:00", "", "", std::nullopt}};
  info.Task = static_cast<const config::DDNSTask&>(list[0]);
  config::DDNSTaskListSaveDomainsInfo(list[0].TaskKey, info);

  const auto listing = call("GET", "/api/ddnstasklist");
  const auto v = core::jsonrec::Parse(listing.body);
  ASSERT_OK(v);
  const auto& items = v->at("data").as_array();
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("", items[0].at("DNS").at("Secret").as_string());
  EXPECT_EQ("key-id", items[0].at("DNS").at("ID").as_string());
  EXPECT_EQ("", items[0].at("DomainsInfo").at("Task").at("DNS").at("Secret").as_string());
  EXPECT_EQ("成功", items[0].at("DomainsInfo").at("IpDomains").at(0).at("UpdateStatus").as_string());
  EXPECT_TRUE(items[1].at("DomainsInfo").at("Task").is_null());
  // A callback's body template is no credential and is shown as stored.
  EXPECT_EQ("ip=#{ip}", items[1].at("DNS").at("Secret").as_string());
  EXPECT_EQ(0u, listing.body.find(R"({"data":[{"TaskName":"home","TaskKey":")"));

  // The listed item sent back unchanged keeps the stored secret.
  const std::string item = core::jsonrec::Serialize(items[0]);
  EXPECT_EQ(R"({"msg":"","ret":0})", body("PUT", "/api/ddns?key=" + list[0].TaskKey, item));
  EXPECT_EQ(kSecret, config::GetDDNSTaskList()[0].DNS.Secret);
  EXPECT_EQ(list[0].TaskKey, config::GetDDNSTaskList()[0].TaskKey);

  // The same item at another provider or with another ID carries no secret
  // the stored one could stand for: refused, nothing changes.
  const std::string refused = R"({"msg":"更新DDNS任务出错:dns服务商或ID已修改,需要重新填写Secret","ret":1})";
  EXPECT_EQ(refused, body("PUT", "/api/ddns?key=" + list[0].TaskKey, task("dnspod", "", "")));
  std::string otherID = item;
  otherID.replace(otherID.find("key-id"), 6, "new-id");
  EXPECT_EQ(refused, body("PUT", "/api/ddns?key=" + list[0].TaskKey, otherID));
  EXPECT_EQ(list[0].DNS, config::GetDDNSTaskList()[0].DNS);
  EXPECT_NE(std::string::npos, FileText().find(kSecret));
  EXPECT_EQ(R"({"msg":"","ret":0})",
            body("PUT", "/api/ddns?key=" + list[0].TaskKey, task("dnspod", "", "new-token")));
  EXPECT_EQ("new-token", config::GetDDNSTaskList()[0].DNS.Secret);
}

TEST_F(DDNSApi, RepliesOfEveryRoute) {
  UseDefaultsWithFile();
  start();
  struct Case {
    const char* method;
    std::string target;
    std::string body;
    int status;
    const char* reply;
  };
  const Case cases[] = {
      {"POST", "/api/ddns", "[1]", 400, R"({"msg":"请求解析出错","ret":1})"},
      {"POST", "/api/ddns", R"({"Domains":"a.b.c"})", 400, R"({"msg":"请求解析出错","ret":1})"},
      {"POST", "/api/ddns", R"({"DNS":{"Name":"alidns","ID":"i","Secret":"s"}})", 200,
       R"({"msg":"域名列表不能为空","ret":1})"},
      {"POST", "/api/ddns", R"({"DNS":{"Name":"callback"}})", 200, R"({"msg":"callback URL不能为空","ret":1})"},
      {"POST", "/api/ddns", R"({"DNS":{"Name":"cloudflare"},"Domains":["a.b.c"]})", 200,
       R"({"msg":"cloudflare token不能为空","ret":1})"},
      {"POST", "/api/ddns", R"({"DNS":{"Name":"dnspod","ID":"i"},"Domains":["a.b.c"]})", 200,
       R"({"msg":"dns服务商相关参数不能为空","ret":1})"},
      {"POST", "/api/ddns", R"({"DNS":{"Name":"dnspod","ID":"i","Secret":"s"},"Domains":["a..example.com"]})", 200,
       R"({"msg":"域名 a..example.com 不正确: 含有空的标签","ret":1})"},
      {"POST", "/api/ddns", task("cloudflare", R"(,"TTL":"30")"), 200,
       R"({"msg":"TTL 30 无效: cloudflare 接受的 TTL 为 1 (自动) 或 60-86400 秒","ret":1})"},
      {"PUT", "/api/ddns", task("alidns"), 200, R"({"msg":"更新DDNS任务出错:找不到需要更新的DDNS任务","ret":1})"},
      {"PUT", "/api/ddns?key=x", "{", 400, R"({"msg":"请求解析出错","ret":1})"},
      {"DELETE", "/api/ddns?key=x", "", 200, R"({"msg":"删除DDNS任务出错:找不到需要删除的DDNS任务","ret":1})"},
      {"GET", "/api/ddns/enable?key=x&enable=true", "", 200,
       R"({"msg":"开关DDNS任务出错:开关DDNS任务失败,TaskKey不存在","ret":1})"},
  };
  for (const Case& c : cases) {
    const auto r = call(c.method, c.target, c.body);
    EXPECT_EQ(c.status, r.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(c.reply, r.body) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_TRUE(config::GetDDNSTaskList().empty());

  ASSERT_EQ(R"({"msg":"","ret":0})", body("POST", "/api/ddns", task("dnspod", R"(,"TaskType":"IPv6","URL":[])")));
  const std::string key = config::GetDDNSTaskList()[0].TaskKey;
  EXPECT_EQ(config::DefaultIPv6AddressServices(), *config::GetDDNSTaskList()[0].URL);
  // Only the exact text "true" enables.
  for (const auto& [value, enabled] :
       std::vector<std::pair<std::string, bool>>{{"TRUE", false}, {"true", true}, {"1", false}, {"", false}}) {
    EXPECT_EQ(R"({"msg":"","ret":0})", body("GET", "/api/ddns/enable?key=" + key + "&enable=" + value));
    EXPECT_EQ(enabled, config::GetDDNSTaskList()[0].Enable) << value;
  }
  // A change must not store a TTL or a domain the provider refuses.
  EXPECT_EQ(R"({"msg":"更新DDNS任务出错:TTL 0 无效: dnspod 接受的 TTL 为 1-604800 秒","ret":1})",
            body("PUT", "/api/ddns?key=" + key, task("dnspod", R"(,"TTL":"0")")));
  EXPECT_EQ(R"({"msg":"更新DDNS任务出错:域名 co.uk 不正确: 是公共后缀, 不能作为托管的域名; 可写成 子域名:主域名 的形式","ret":1})",
            body("PUT", "/api/ddns?key=" + key, R"({"DNS":{"Name":"dnspod","ID":"key-id"},"Domains":["co.uk"]})"));
  EXPECT_EQ(std::vector<std::string>{"www.example.com"}, *config::GetDDNSTaskList()[0].Domains);
  EXPECT_EQ(R"({"msg":"","ret":0})",
            body("PUT", "/api/ddns?key=" + key, task("dnspod", R"(,"TTL":"600","AllowPrivateAddress":true)")));
  EXPECT_NE(std::string::npos, body("GET", "/api/ddnstasklist").find(R"("TTL":"600","AllowPrivateAddress":true,)"));
  // Otherwise a change is not validated: an empty domain list is taken.
  EXPECT_EQ(R"({"msg":"","ret":0})", body("PUT", "/api/ddns?key=" + key, R"({"DNS":{"Name":"dnspod","ID":"key-id"}})"));
  EXPECT_TRUE(config::GetDDNSTaskList()[0].Domains == std::nullopt);
  EXPECT_EQ(kSecret, config::GetDDNSTaskList()[0].DNS.Secret);
  EXPECT_EQ(R"({"msg":"","ret":0})", body("DELETE", "/api/ddns?key=" + key));
  EXPECT_TRUE(config::GetDDNSTaskList().empty());
}

TEST_F(DDNSApi, TheContactAddressReachesTheFileOnlyOnceSet) {
  UseDefaultsWithFile();
  start();
  const std::string untouched = FileText();
  EXPECT_EQ(R"({"data":{"ContactEmail":""},"ret":0})", body("GET", "/api/ddnsconfigure"));
  for (const char* bad : {"ops", "@example.com", "ops@", "ops@localhost", "a@b@example.com", "o ps@example.com",
                          "ops@example.com)\\r\\nX-Evil: 1", "(ops)@example.com", "ops@example.com."}) {
    EXPECT_EQ(R"({"msg":"联系邮箱格式不正确","ret":1})",
              body("PUT", "/api/ddnsconfigure", std::string(R"({"ContactEmail":")") + bad + "\"}"))
        << bad;
  }
  EXPECT_EQ(untouched, FileText());
  EXPECT_EQ(R"({"msg":"","ret":0})", body("PUT", "/api/ddnsconfigure", R"({"contactemail":" ops@example.com "})"));
  EXPECT_EQ(R"({"data":{"ContactEmail":"ops@example.com"},"ret":0})", body("GET", "/api/ddnsconfigure"));
  EXPECT_NE(std::string::npos, FileText().find(R"("DDNSConfigure": {)")) << FileText();
  EXPECT_EQ("ops@example.com", config::GetDDNSConfigure().ContactEmail);
  // Cleared again, the file is as it was before.
  EXPECT_EQ(R"({"msg":"","ret":0})", body("PUT", "/api/ddnsconfigure", R"({"ContactEmail":""})"));
  EXPECT_EQ(untouched, FileText());
  EXPECT_EQ(400, call("PUT", "/api/ddnsconfigure", "[").status);
}

TEST_F(DDNSApi, WithoutAFileChangesHoldAndEachReplySaysTheSaveFailed) {
  UseDefaultsWithoutFile();
  start();
  EXPECT_EQ(R"({"msg":"DDNS任务添加出错","ret":1})", body("POST", "/api/ddns", task("alidns")));
  ASSERT_EQ(1u, config::GetDDNSTaskList().size());
  const std::string key = config::GetDDNSTaskList()[0].TaskKey;
  const std::string saveError = "配置文件不存在,不作保存";
  EXPECT_EQ(R"({"msg":"开关DDNS任务出错:)" + saveError + R"(","ret":1})",
            body("GET", "/api/ddns/enable?key=" + key + "&enable=false"));
  EXPECT_FALSE(config::GetDDNSTaskList()[0].Enable);
  EXPECT_EQ(R"({"msg":"更新DDNS任务出错:)" + saveError + R"(","ret":1})",
            body("PUT", "/api/ddns?key=" + key, task("alidns", R"(,"TaskName":"renamed")")));
  EXPECT_EQ("renamed", config::GetDDNSTaskList()[0].TaskName);
  EXPECT_EQ(R"({"msg":"删除DDNS任务出错:)" + saveError + R"(","ret":1})", body("DELETE", "/api/ddns?key=" + key));
  EXPECT_TRUE(config::GetDDNSTaskList().empty());
}

TEST_F(DDNSApi, ADualStackTaskIsListedWithResultsPerFamily) {
  UseDefaultsWithFile();
  start();
  EXPECT_EQ(R"({"msg":"","ret":0})", body("POST", "/api/ddns", task("alidns")));
  EXPECT_EQ(R"({"msg":"","ret":0})",
            body("POST", "/api/ddns", task("dnspod", R"(,"TaskType":"IPv4+IPv6","IPv6GetType":"netInterface",)"
                                                     R"("IPv6NetInterface":"eth0","TaskName":"dual")")));
  const auto stored = config::GetDDNSTaskList();
  ASSERT_EQ(2u, stored.size());
  EXPECT_EQ(config::DefaultIPv4AddressServices(), *stored[1].URL);
  EXPECT_EQ(config::DefaultIPv6AddressServices(), *stored[1].IPv6URL);
  EXPECT_EQ("eth0", stored[1].IPv6NetInterface);

  config::Domains v6;
  v6.IpAddr = "2001:db8::5";
  v6.IpDomains = std::vector<config::Domain>{{"example.com", "www", "失败", "2022-07-18 08:30:00", "Code: 7", "", std::nullopt}};
  v6.Task = static_cast<const config::DDNSTask&>(stored[1]);
  config::DDNSTaskListSaveDomainsInfo(stored[1].TaskKey, v6, config::TaskFamily::Second);

  const auto v = core::jsonrec::Parse(body("GET", "/api/ddnstasklist"));
  ASSERT_OK(v);
  const auto& items = v->at("data").as_array();
  EXPECT_FALSE(items[0].as_object().contains("IPv6DomainsInfo"));  // one family: the item it always was
  EXPECT_FALSE(items[0].as_object().contains("IPv6URL"));
  const auto& dual = items[1].as_object();
  EXPECT_EQ("IPv4+IPv6", dual.at("TaskType").as_string());
  EXPECT_TRUE(dual.at("DomainsInfo").at("IpDomains").is_null());  // no IPv4 pass yet
  EXPECT_EQ("失败", dual.at("IPv6DomainsInfo").at("IpDomains").at(0).at("UpdateStatus").as_string());
  EXPECT_EQ("", dual.at("IPv6DomainsInfo").at("Task").at("DNS").at("Secret").as_string());

  // The item sent back unchanged changes nothing, secret included.
  EXPECT_EQ(R"({"msg":"","ret":0})",
            body("PUT", "/api/ddns?key=" + stored[1].TaskKey, core::jsonrec::Serialize(items[1])));
  EXPECT_EQ(static_cast<const config::DDNSTask&>(stored[1]),
            static_cast<const config::DDNSTask&>(config::GetDDNSTaskList()[1]));
}

TEST_F(DDNSApi, TheDnspodSiteIsCheckedAndAMoveNeedsTheSecretAgain) {
  UseDefaultsWithFile();
  start();
  EXPECT_EQ(R"({"msg":"dns服务商站点不正确: intl","ret":1})",
            body("POST", "/api/ddns", task("alidns", R"(,"DNS":{"Name":"alidns","ID":"i","Secret":"s","Endpoint":"intl"})")));
  EXPECT_EQ(R"({"msg":"","ret":0})", body("POST", "/api/ddns", task("dnspod")));
  const std::string key = config::GetDDNSTaskList()[0].TaskKey;
  const std::string intlNoSecret = task("dnspod", R"(,"DNS":{"Name":"dnspod","ID":"key-id","Secret":"","Endpoint":"intl"})");
  EXPECT_EQ(R"({"msg":"更新DDNS任务出错:dns服务商或ID已修改,需要重新填写Secret","ret":1})",
            body("PUT", "/api/ddns?key=" + key, intlNoSecret));
  EXPECT_EQ("", config::GetDDNSTaskList()[0].DNS.Endpoint);
  EXPECT_EQ(R"({"msg":"","ret":0})",
            body("PUT", "/api/ddns?key=" + key,
                 task("dnspod", R"(,"DNS":{"Name":"dnspod","ID":"key-id","Secret":"intl-token","Endpoint":"intl"})")));
  const auto listing = body("GET", "/api/ddnstasklist");
  EXPECT_NE(std::string::npos, listing.find(R"("DNS":{"Name":"dnspod","ID":"key-id","Secret":"","Endpoint":"intl"})"))
      << listing;
  EXPECT_EQ("intl-token", config::GetDDNSTaskList()[0].DNS.Secret);
}

}  // namespace
}  // namespace tarnwick::web
