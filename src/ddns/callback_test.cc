// The callback provider against a loopback server: placeholders, method and
// content type, one request per domain, failures.

#include "ddns/provider_test_fixture.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

class CallbackTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    target_ = std::make_unique<HttpsTestServer>([this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return ServerReply{status_, {}, "done"};
    });
  }
  void answer(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::unique_ptr<HttpsTestServer> target_;
  std::mutex mutex_;
  int status_ = 200;  // guarded by mutex_
  util::testing::LogCapture log_;
};

TEST_F(CallbackTest, OneGetPerDomainWithThePlaceholdersFilled) {
  AddTask("callback", target_->BaseURL() + "/update?ip=#{ip}&host=#{domain}&t=#{recordType}&ttl=#{ttl}", "",
          {"a.example.com", "example.org", "b.c.example.net"});
  const config::Domains d = Pass();
  ASSERT_EQ(3u, d.IpDomains->size());
  for (const auto& dom : *d.IpDomains) {
    EXPECT_EQ("成功", dom.UpdateStatus);
    EXPECT_EQ("", dom.LastUpdateStatusTime);  // the callback sets the status alone
  }
  const auto got = target_->Requests();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("GET", got[0].Method);
  EXPECT_EQ("/update?ip=203.0.113.7&host=a.example.com&t=A&ttl=600", got[0].Target);
  EXPECT_EQ("/update?ip=203.0.113.7&host=b.c.example.net&t=A&ttl=600", got[2].Target);
  EXPECT_EQ("application/x-www-form-urlencoded", got[0].Header("Content-Type"));
  EXPECT_EQ("", got[0].Body);
  EXPECT_EQ(3u, log_.Count("Callback调用成功, 返回数据: done"));
}

TEST_F(CallbackTest, BodyTemplatesChooseTheContentType) {
  struct Case {
    const char* body;
    const char* ttl;
    const char* sent;
    const char* contentType;
  };
  const Case cases[] = {
      {R"({"ip":"#{ip}","name":"#{domain}","ttl":#{ttl}})", "", R"({"ip":"203.0.113.7","name":"example.com","ttl":600})",
       "application/json"},
      {"ip=#{ip}&ttl=#{ttl}", "60", "ip=203.0.113.7&ttl=60", "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    FreshSavedStore();
    target_->ClearRequests();
    AddTask("callback", target_->BaseURL() + "/hook", c.body, {"example.com"}, c.ttl);
    EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
    const auto got = target_->Requests();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("POST", got[0].Method);
    EXPECT_EQ(c.sent, got[0].Body);
    EXPECT_EQ(c.contentType, got[0].Header("Content-Type"));
  }
}

TEST_F(CallbackTest, FailuresAndBadURLs) {
  answer(500);
  AddTask("callback", target_->BaseURL() + "/hook?token=cb-secret-token", "", {"example.com"});
  config::Domain d = Only(Pass());
  EXPECT_EQ("失败", d.UpdateStatus);
  EXPECT_EQ("", d.LastUpdateStatusTime);
  EXPECT_EQ("", d.Message);
  EXPECT_EQ(1u, log_.Count("Callback调用失败，Err：请求接口 "));
  EXPECT_EQ(2u, log_.Count("返回状态码: 500"));  // the reader logs it too
  EXPECT_EQ(0u, log_.Count("cb-secret-token"));

  FreshSavedStore();
  AddTask("callback", "no url at all #{ip}", "", {"example.com"});
  d = Only(Pass());
  EXPECT_EQ("", d.UpdateStatus);
  EXPECT_EQ(1u, log_.Count("Callback的URL不正确"));
}

}  // namespace
}  // namespace tarnwick::ddns
