// Record checks against a DNS server of the test's own (dnsmasq in a network
// namespace the test makes): what the lookups answer, how answers become
// states, and the update loop setting a record again once it differs. A
// loopback callback target stands in for the provider; it writes the
// record it is given into the server's zone.
#include "ddns/record_check.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "core/local_time.h"
#include "core/testing/seams.h"
#include "ddns/provider_test_fixture.h"
#include "ddns/record_lookup.h"
#include "ddns/testing/dns_namespace.h"
#include "ddns/testing/record_lookup.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;
using Addrs = std::vector<std::string>;

constexpr int64_t kSecond = 1'000'000'000;

#define START_DNS_OR_SKIP(dns)            \
  do {                                    \
    std::string why;                      \
    if (!(dns).Start(&why)) GTEST_SKIP() << why; \
  } while (0)

TEST(RecordLookup, AnswersComeFromTheResolverOrTheZoneServers) {
  DnsNamespace dns;
  START_DNS_OR_SKIP(dns);
  dns.SetHosts({{"www.example.test", {"203.0.113.7"}},
                {"v6.example.test", {"2001:db8:0:0::7"}},
                {"two.example.test", {"203.0.113.8", "203.0.113.9"}}});
  SetHostResolverForTest(dns.Server() + ":53");
  struct Case {
    const char* name;
    bool ipv6;
    Addrs want;
  } cases[] = {
      {"www.example.test", false, {"203.0.113.7"}},
      {"v6.example.test", true, {"2001:db8::7"}},  // canonical text
      {"two.example.test", false, {"203.0.113.8", "203.0.113.9"}},
      {"www.example.test", true, {}},      // no AAAA record
      {"missing.example.test", false, {}},  // no such name
  };
  for (const std::string& resolver : {dns.Server(), std::string()}) {
    RecordLookup lookup(resolver);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (resolver.empty() ? " from the zone's servers" : " from the resolver"));
      auto got = lookup.Query(c.name, "example.test", c.ipv6);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      Addrs sorted = *got;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(c.want, sorted);
    }
  }
  SetHostResolverForTest("");
}

TEST(RecordLookup, FailuresSayWhyWithinABoundedWait) {
  DnsNamespace dns;
  START_DNS_OR_SKIP(dns);
  SetHostResolverForTest(dns.Server() + ":53");
  // A server that takes queries and never answers.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));
  const std::string silentServer = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    const char* what;
    std::string resolver;
    const char* zone;
    int code;
  } cases[] = {
      {"no answer", silentServer, "example.test", kErrLookupTimeout},
      {"not an address", "ns1.example.test", "example.test", kErrLookupSetup},
      {"a port out of range", "127.0.0.1:70000", "example.test", kErrLookupSetup},
      {"a zone its server refuses", "", "other.test", kErrLookupAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordLookup lookup(c.resolver, std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto got = lookup.Query(std::string("www.") + c.zone, c.zone, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(c.code, got.error().Code()) << got.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
  close(silent);

  dns.Stop();  // nothing listens there any more
  for (const std::string& resolver : {dns.Server(), std::string()}) {
    RecordLookup lookup(resolver, std::chrono::milliseconds(200));
    auto got = lookup.Query("www.example.test", "example.test", false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(kErrLookupRefused, got.error().Code()) << got.error().Message();
    EXPECT_NE(std::string::npos, got.error().Message().find(resolver.empty() ? "example.test" : dns.Server()));
  }
  SetHostResolverForTest("");
}

TEST(ClassifyRecord, TheAnswerAgainstWhatWasPublishedAndWhen) {
  const int64_t now = 1658104200 * kSecond;
  const int64_t ttl = 600 * kSecond;
  config::DomainRecordWatch watch;
  watch.Published = "2001:db8::7";
  struct Case {
    const char* what;
    core::Result<Addrs> answer;
    int64_t publishedAgo;
    const char* state;
  } cases[] = {
      {"the address alone", Addrs{"2001:db8:0::7"}, 3600 * kSecond, config::kRecordInSync},
      {"another, within the TTL", Addrs{"2001:db8::8"}, ttl - kSecond, config::kRecordPending},
      {"none, within the TTL", Addrs{}, 0, config::kRecordPending},
      {"another, after the TTL", Addrs{"2001:db8::8"}, ttl, config::kRecordDiffers},
      {"the address among others", Addrs{"2001:db8::7", "2001:db8::8"}, ttl, config::kRecordDiffers},
      {"none, after the TTL", Addrs{}, ttl, config::kRecordDiffers},
      {"a failed lookup", core::Error(kErrLookupTimeout, "DNS服务器 x 查询超时"), ttl, config::kRecordUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    watch.PublishedNanos = now - c.publishedAgo;
    const config::DomainRecordCheck got = ClassifyRecord(c.answer, watch, now, ttl);
    EXPECT_EQ(c.state, got.State);
    EXPECT_EQ("2022-07-18 08:30:00", got.CheckTime);
    if (c.answer.ok()) {
      EXPECT_EQ(c.answer->empty(), !got.Addresses.has_value());
    } else {
      EXPECT_EQ("DNS服务器 x 查询超时", got.Message);
    }
  }
}

TEST(RecordPendingNanos, TheTaskTTLOrItsProviderDefault) {
  struct Case {
    const char* provider;
    const char* ttl;
    int64_t seconds;
  } cases[] = {{"alidns", "", 600},     {"dnspod", "120", 120},     {"cloudflare", "", 300},
               {"cloudflare", "1", 300}, {"huaweicloud", "x", 300}, {"baiducloud", "-5", 300}};
  for (const Case& c : cases) {
    config::DDNSTask t;
    t.DNS.Name = c.provider;
    t.TTL = c.ttl;
    EXPECT_EQ(c.seconds * kSecond, RecordPendingNanos(t)) << c.provider << " " << c.ttl;
  }
}

// A domain's last record check, or a state no check gives.
config::DomainRecordCheck check(const config::Domain& d) {
  return d.RecordCheck.value_or(config::DomainRecordCheck{"<no check>", std::nullopt, "", ""});
}

std::atomic<int64_t> fakeNanos{0};
int64_t fakeClock() { return fakeNanos.load(); }

// The update loop with a callback provider that writes the record into the
// test's zone (when `applies_`), on a fake clock 30 s per pass.
class RecordRepairTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    std::string why;
    if (!dns_.Start(&why)) GTEST_SKIP() << why;
    fakeNanos = 1658104200 * kSecond;
    core::SetClockForTest(&fakeClock);
    target_ = std::make_unique<HttpsTestServer>([this](const ReceivedRequest& r) {
      auto q = FormMap(r.Query());
      if (applies_) setRecord(q["domain"], q["ip"]);
      return ServerReply{200, {}, "ok"};
    });
  }
  void TearDown() override {
    core::SetClockForTest(nullptr);
    SetHostResolverForTest("");
    ProviderTest::TearDown();
  }
  // Added with its resolver, not changed afterwards: a change would move
  // the scheduled checks.
  void addTask(const std::string& ttl, const std::string& resolver) {
    config::DDNSTask t;
    t.Enable = true;
    t.GetType = "url";
    t.URL = std::vector<std::string>{addressService_->BaseURL() + "/"};
    t.Domains = std::vector<std::string>{"www.example.test"};
    t.DNS = {"callback", target_->BaseURL() + "/cb?ip=#{ip}&domain=#{domain}", "", ""};
    t.TTL = ttl;
    t.CheckResolver = resolver;
    ASSERT_TRUE(config::DDNSTaskListAdd(std::move(t)).ok());
  }
  void setRecord(const std::string& name, const std::string& ip) {
    std::lock_guard lock(dnsMutex_);
    dns_.SetHosts({{name, {ip}}});
  }
  // The next pass, 30 s after the previous one; the domain's result.
  config::Domain pass() {
    fakeNanos += 30 * kSecond;
    return Only(Pass());
  }
  size_t asked() const { return target_->Requests().size(); }

  DnsNamespace dns_;
  std::mutex dnsMutex_;  // dns_ is rewritten from the callback target's thread too
  std::atomic<bool> applies_{true};
  std::unique_ptr<HttpsTestServer> target_;
  util::testing::LogCapture log_;
};

TEST_F(RecordRepairTest, ARecordChangedBehindTheTasksBackIsSetAgain) {
  SetHostResolverForTest(dns_.Server() + ":53");  // the zone's servers are found through it
  addTask("60", "");
  config::Domain d = pass();
  EXPECT_EQ("成功", d.UpdateStatus);
  EXPECT_EQ(config::kRecordInSync, check(d).State) << check(d).Message;
  EXPECT_EQ(Addrs{"203.0.113.7"}, check(d).Addresses);

  setRecord("www.example.test", "198.51.100.200");  // edited in the provider's console
  for (int i = 2; i < kRecordCheckEveryPasses; ++i) {
    d = pass();
    EXPECT_EQ("未改变", d.UpdateStatus);
    EXPECT_EQ(config::kRecordInSync, check(d).State) << "pass " << i << ": checked before its time";
  }
  d = pass();  // the scheduled check
  EXPECT_EQ("未改变", d.UpdateStatus);
  EXPECT_EQ(config::kRecordDiffers, check(d).State) << check(d).Message;
  EXPECT_EQ(Addrs{"198.51.100.200"}, check(d).Addresses);
  EXPECT_EQ(1u, asked());

  d = pass();  // the address cache would say "unchanged"
  EXPECT_EQ(2u, asked());
  EXPECT_EQ("成功", d.UpdateStatus);
  EXPECT_EQ(config::kRecordInSync, check(d).State) << check(d).Message;
  EXPECT_EQ(1u, log_.Count("域名 www.example.test 的解析记录与设置的地址不一致,重新设置 (第1次)"));
}

TEST_F(RecordRepairTest, ARecordNotSeenYetIsPendingForItsTTLAndSetAgainOncePerTTL) {
  applies_ = false;  // the provider takes the update, the zone lags behind
  setRecord("www.example.test", "198.51.100.200");
  addTask("100", dns_.Server());
  config::Domain d = pass();
  EXPECT_EQ("成功", d.UpdateStatus);
  for (int i = 0; i < 4; ++i) {  // rechecked every pass while pending: 0 .. 90 s
    EXPECT_EQ(config::kRecordPending, check(d).State) << i;
    EXPECT_EQ(Addrs{"198.51.100.200"}, check(d).Addresses);
    EXPECT_EQ(core::LocalTimeText(fakeNanos / kSecond), check(d).CheckTime);
    if (i < 3) d = pass();
  }
  EXPECT_EQ(config::kRecordDiffers, check(pass()).State);  // 120 s
  EXPECT_EQ(1u, asked());
  d = pass();
  EXPECT_EQ(2u, asked());
  EXPECT_EQ(config::kRecordPending, check(d).State);  // the wait starts afresh
  d = pass();
  EXPECT_EQ(2u, asked());  // not set again at every pass

  setRecord("www.example.test", "203.0.113.7");  // the zone caught up
  EXPECT_EQ(config::kRecordInSync, check(pass()).State);

  // A check that fails says why and sets nothing again.
  dns_.Stop();
  do {
    d = pass();
  } while (check(d).State == config::kRecordInSync && fakeNanos < 1658104200 * kSecond + 3600 * kSecond);
  EXPECT_EQ(config::kRecordUnknown, check(d).State);
  EXPECT_NE(std::string::npos, check(d).Message.find("拒绝连接")) << check(d).Message;
  pass();
  EXPECT_EQ(2u, asked());
}

TEST_F(RecordRepairTest, AChangedCheckServerIsAskedAtTheNextPass) {
  addTask("60", dns_.Server());
  EXPECT_EQ(config::kRecordInSync, check(pass()).State);
  config::DDNSTask t = config::GetDDNSTaskList()[0];
  t.CheckResolver = "ns1.example.test";
  ASSERT_TRUE(config::UpdateTaskToDDNSTaskList(t.TaskKey, t).ok());
  const config::Domain d = pass();
  EXPECT_EQ("未改变", d.UpdateStatus);
  EXPECT_EQ(config::kRecordUnknown, check(d).State);
  EXPECT_EQ("检查用DNS服务器地址不正确: ns1.example.test", check(d).Message);
  EXPECT_EQ(1u, asked());
}

}  // namespace
}  // namespace tarnwick::ddns
