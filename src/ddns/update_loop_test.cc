// One pass after another over the store: the address cache, back-off of
// failing domains, the webhook only for passes that tried something, and
// the provider choice. A loopback callback target stands in for a provider.
#include "ddns/update_loop.h"

#include <atomic>

#include "core/local_time.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "ddns/provider_test_fixture.h"
#include "ddns/testing/provider_endpoints.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

std::atomic<int64_t> fakeNanos{0};
int64_t fakeClock() { return fakeNanos.load(); }
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kStart = 1658104200 * kSecond;  // 2022-07-18 08:30:00 local time

class UpdateLoopTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    fakeNanos = kStart;
    core::SetClockForTest(&fakeClock);
    target_ = std::make_unique<HttpsTestServer>([this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return ServerReply{status_, {}, "ok"};
    });
    hook_ = std::make_unique<HttpsTestServer>([](const ReceivedRequest&) { return ServerReply{200, {}, "ok"}; });
  }
  void TearDown() override {
    core::SetClockForTest(nullptr);
    ProviderTest::TearDown();
  }
  void answer(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  std::string addCallbackTask(std::vector<std::string> domains = {"example.com"}) {
    const std::string key = AddTask("callback", target_->BaseURL() + "/cb?ip=#{ip}", "", std::move(domains));
    auto list = config::GetDDNSTaskList();
    config::DDNSTask t = list.back();
    t.WebhookURL = hook_->BaseURL() + "/hook?r=#{ipResult}";
    (void)config::UpdateTaskToDDNSTaskList(key, t);
    return key;
  }
  size_t asked() const { return target_->Requests().size(); }
  size_t hooked() const { return hook_->Requests().size(); }
  static void after(int64_t seconds) { fakeNanos += seconds * kSecond; }

  std::unique_ptr<HttpsTestServer> target_, hook_;
  std::mutex mutex_;
  int status_ = 200;  // guarded by mutex_
  util::testing::LogCapture log_;
};

TEST_F(UpdateLoopTest, TheCacheAsksTheProviderOnChangeAndEveryEleventhPass) {
  addCallbackTask({"a.example.com", "b.example.com"});
  config::Domains d = Pass();
  EXPECT_EQ(2u, asked());
  EXPECT_EQ(1u, hooked());
  EXPECT_EQ("/hook?r=%E6%88%90%E5%8A%9F", hook_->Requests()[0].Target);
  EXPECT_EQ(1u, log_.Count("公网地址改变:[]===>[203.0.113.7]"));
  for (int i = 0; i < 10; ++i) {
    after(30);
    d = Pass();
    for (const auto& dom : *d.IpDomains) {
      EXPECT_EQ("未改变", dom.UpdateStatus);
      EXPECT_EQ(core::LocalTimeText(fakeNanos / kSecond), dom.LastUpdateStatusTime);
    }
  }
  EXPECT_EQ(2u, asked());
  EXPECT_EQ(1u, hooked());  // nothing changed: no webhook
  Pass();
  EXPECT_EQ(4u, asked());  // the forced refresh
  SetAddress("203.0.113.8");
  d = Pass();
  EXPECT_EQ(6u, asked());
  EXPECT_EQ("203.0.113.8", d.IpAddr);
  ASSERT_TRUE(d.Task.has_value());
  EXPECT_EQ("callback", d.Task->DNS.Name);
  EXPECT_FALSE(d.Task->Runtime.DomainsInfo);  // the copy carries no earlier results
}

TEST_F(UpdateLoopTest, AFailingDomainBacksOffUntilSuccessOrAChange) {
  answer(500);
  const std::string key = addCallbackTask();
  EXPECT_EQ("失败", Only(Pass()).UpdateStatus);
  after(30);
  Pass();  // retried at the next pass
  EXPECT_EQ(2u, asked());
  EXPECT_EQ(2u, hooked());
  // Then 1, 2, 4 ... minutes after each failure.
  const int64_t waits[] = {60, 120, 240, 480, 960, 1800, 1800};
  for (int64_t wait : waits) {
    const size_t before = asked();
    after(wait - 1);
    const config::Domain d = Only(Pass());
    EXPECT_EQ(before, asked()) << wait;
    EXPECT_EQ("失败", d.UpdateStatus);
    EXPECT_NE(std::string::npos,
              d.Message.find("下次重试时间: " + core::LocalTimeText(fakeNanos / kSecond + 1)))
        << d.Message;
    after(1);
    Pass();
    EXPECT_EQ(before + 1, asked()) << wait;
  }
  EXPECT_EQ(2u + std::size(waits), hooked());  // passes that only waited call no webhook

  // A switch through the API gives the domain a fresh start.
  ASSERT_OK(config::EnableDDNSTaskByKey(key, true));
  after(1);
  Pass();
  EXPECT_EQ(3u + std::size(waits), asked());
  // Success ends the back-off; the cache decides again.
  answer(200);
  after(30);
  EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
  after(30);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);
  EXPECT_EQ(4u + std::size(waits), asked());
  EXPECT_TRUE(config::GetDDNSTaskList()[0].Runtime.BackOff.empty());
}

TEST_F(UpdateLoopTest, NoAddressFailsEveryDomainWithoutBackOff) {
  SetAddress("no address here");
  addCallbackTask({"a.example.com", "b.example.com"});
  for (int i = 0; i < 3; ++i) {
    const config::Domains d = Pass();
    EXPECT_EQ("", d.IpAddr);
    for (const auto& dom : *d.IpDomains) {
      EXPECT_EQ("失败", dom.UpdateStatus);
      EXPECT_EQ("未能获取IP地址", dom.Message);
    }
  }
  EXPECT_EQ(0u, asked());
  EXPECT_EQ(3u, hooked());  // told every time: each pass asked the address services
  EXPECT_EQ("/hook?r=%E5%A4%B1%E8%B4%A5", hook_->Requests()[0].Target);
  EXPECT_TRUE(config::GetDDNSTaskList()[0].Runtime.BackOff.empty());
  SetAddress("203.0.113.7");
  EXPECT_EQ("成功", Pass().IpDomains->front().UpdateStatus);
}

TEST_F(UpdateLoopTest, DisabledTasksAndUnparsableDomainsAskNobody) {
  const std::string key = addCallbackTask();
  Pass();
  ASSERT_EQ(1u, asked());
  ASSERT_OK(config::EnableDDNSTaskByKey(key, false));
  const size_t addressAsked = addressService_->Requests().size();
  SetAddress("203.0.113.9");
  const config::Domains kept = Pass();
  EXPECT_EQ("203.0.113.7", kept.IpAddr);  // the last results stay visible
  EXPECT_EQ(addressAsked, addressService_->Requests().size());

  FreshSavedStore();
  AddTask("callback", target_->BaseURL() + "/cb", "", {"localhost", " "});
  const config::Domains none = Pass();
  EXPECT_EQ("", none.IpAddr);
  EXPECT_FALSE(none.IpDomains.has_value());
  EXPECT_EQ(addressAsked, addressService_->Requests().size());
  EXPECT_EQ(1u, log_.Count("localhost 域名不正确"));
}

TEST_F(UpdateLoopTest, InternationalNamesGoOutInAsciiAndAreShownInUnicode) {
  AddTask("callback", target_->BaseURL() + "/cb?d=#{domain}", "", {"WWW.\u6d4b\u8bd5.\u4e2d\u56fd."});
  const config::Domains got = Pass();
  const auto sent = target_->Requests();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("d=www.xn--0zwm56d.xn--fiqs8s", sent[0].Query());
  EXPECT_EQ("xn--0zwm56d.xn--fiqs8s", Only(got).DomainName);
  EXPECT_EQ("www.\u6d4b\u8bd5.\u4e2d\u56fd", Only(got).UnicodeName);
  EXPECT_EQ("成功", Only(got).UpdateStatus);
}

TEST_F(UpdateLoopTest, SharedAndPrivateAnswersAreTakenOnlyByTasksThatAllowThem) {
  SetAddress("100.64.1.2");
  const std::string key = addCallbackTask();
  const config::Domains skipped = Pass();
  EXPECT_EQ("", skipped.IpAddr);
  EXPECT_EQ("未能获取IP地址", Only(skipped).Message);
  EXPECT_EQ(0u, asked());

  config::DDNSTask t = config::GetDDNSTaskList().front();
  t.AllowPrivateAddress = true;
  ASSERT_OK(config::UpdateTaskToDDNSTaskList(key, t));
  const config::Domains taken = Pass();
  EXPECT_EQ("100.64.1.2", taken.IpAddr);
  ASSERT_EQ(1u, asked());
  EXPECT_EQ("ip=100.64.1.2", target_->Requests()[0].Query());
}

TEST_F(UpdateLoopTest, NamesNoProviderClaimsAreServedByAlidns) {
  HttpsTestServer alidns([](const ReceivedRequest&) { return JsonReply(400, R"({"Code":"Forbidden"})"); });
  ProviderEndpoints e;
  e.Alidns = alidns.BaseURL();
  SetProviderEndpointsForTest(e);
  AddTask("foo", "id", "secret", {"example.com"});
  AddTask("", "id", "secret", {"example.com"});
  Pass();
  const auto got = alidns.Requests();
  ASSERT_EQ(2u, got.size());
  EXPECT_NE(std::string::npos, got[0].Query().find("Action=DescribeSubDomainRecords"));
}

TEST_F(UpdateLoopTest, ADualStackTaskRunsEachFamilyAndCallsTheWebhookOncePerPass) {
  std::mutex v6Mutex;
  std::string v6 = "2001:db8::5";  // guarded by v6Mutex
  HttpsTestServer v6Service([&](const ReceivedRequest&) {
    std::lock_guard lock(v6Mutex);
    return ServerReply{200, {}, v6};
  });
  const std::string key = AddTask("callback", target_->BaseURL() + "/cb?ip=#{ip}&t=#{recordType}", "", {"example.com"});
  config::DDNSTask t = config::GetDDNSTaskList().front();
  t.TaskType = config::kDualStackTaskType;
  t.IPv6URL = std::vector<std::string>{v6Service.BaseURL() + "/"};
  t.WebhookURL = hook_->BaseURL() + "/hook?ip=#{ipAddr}&r=#{ipResult}";
  ASSERT_OK(config::UpdateTaskToDDNSTaskList(key, t));

  Pass();
  auto sent = target_->Requests();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ("ip=203.0.113.7&t=A", sent[0].Query());
  EXPECT_EQ("ip=2001:db8::5&t=AAAA", sent[1].Query());
  ASSERT_EQ(1u, hooked());
  EXPECT_EQ("/hook?ip=203.0.113.7%2C2001%3Adb8%3A%3A5&r=%E6%88%90%E5%8A%9F", hook_->Requests()[0].Target);

  after(30);
  Pass();
  EXPECT_EQ(2u, asked());
  EXPECT_EQ(1u, hooked());  // nothing changed in either family

  {
    std::lock_guard lock(v6Mutex);
    v6 = "2001:db8::6";
  }
  after(30);
  Pass();
  sent = target_->Requests();
  ASSERT_EQ(3u, sent.size());
  EXPECT_EQ("ip=2001:db8::6&t=AAAA", sent[2].Query());
  EXPECT_EQ(2u, hooked());
  const auto item = config::GetDDNSTaskList().front();
  EXPECT_EQ("未改变", Only(item.DomainsInfo).UpdateStatus);
  EXPECT_EQ("成功", Only(item.IPv6DomainsInfo.value()).UpdateStatus);
}

}  // namespace
}  // namespace tarnwick::ddns
