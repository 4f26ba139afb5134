// Alidns against a loopback fake that checks every request as Alibaba's API
// does: the signature recomputed from the documented formula, the common
// parameters, a fresh nonce per request.

#include <set>

#include "ddns/provider_test_fixture.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kKeyID = "LTAI-test";
constexpr const char* kSecret = "ali secret/+=";

class FakeAlidns {
 public:
  struct Record {
    std::string ID, Domain, RR, Type, Value, TTL;
  };

  FakeAlidns() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  std::vector<Record> records;
  std::vector<std::map<std::string, std::string>> calls;
  int lookupStatus = 200;
  std::string lookupBody;  // replaces the lookup answer when set
  bool updateWithoutID = false;
  bool throttled = false;  // every call answered with Throttling.User
  Findings findings;

  std::vector<std::string> Actions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c["Action"]);
    return out;
  }

 private:
  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    findings.Expect(r.Method == "GET" && r.Path() == "/", "method/path " + r.Method + " " + r.Path());
    findings.Expect(r.Body.empty(), "a body");
    auto p = FormMap(r.Query());
    checkSignature(p);
    calls.push_back(p);
    if (throttled) {
      return JsonReply(400, R"({"RequestId":"r0","Code":"Throttling.User",)"
                            R"("Message":"Request was denied due to user flow control."})");
    }
    const std::string action = p["Action"];
    if (action == "DescribeSubDomainRecords") {
      if (!lookupBody.empty() || lookupStatus != 200) return JsonReply(lookupStatus, lookupBody);
      // SubDomain is the full name: the zone itself for its "@" records.
      boost::json::array list;
      for (const Record& rec : records) {
        const std::string full = rec.RR == "@" ? rec.Domain : rec.RR + "." + rec.Domain;
        if (full == p["SubDomain"] && rec.Type == p["Type"] && rec.Domain == p["DomainName"])
          list.push_back({{"DomainName", rec.Domain}, {"RecordId", rec.ID}, {"RR", rec.RR},
                          {"Type", rec.Type}, {"Value", rec.Value}});
      }
      boost::json::object o{{"TotalCount", list.size()}, {"RequestId", "r1"}};
      o["DomainRecords"] = boost::json::object{{"Record", list}};
      return JsonReply(200, core::jsonrec::Serialize(o));
    }
    if (action == "AddDomainRecord") {
      findings.Expect(!p["DomainName"].empty() && !p["RR"].empty(), "add without DomainName/RR");
      records.push_back({"id" + std::to_string(records.size() + 1), p["DomainName"], p["RR"], p["Type"], p["Value"],
                         p["TTL"]});
      return JsonReply(200, R"({"RecordId":")" + records.back().ID + R"(","RequestId":"r2"})");
    }
    if (action == "UpdateDomainRecord") {
      findings.Expect(p.count("DomainName") == 0, "update carries DomainName");
      for (Record& rec : records) {
        if (rec.ID != p["RecordId"]) continue;
        rec.RR = p["RR"];
        rec.Value = p["Value"];
        rec.TTL = p["TTL"];
        if (updateWithoutID) return JsonReply(200, R"({"RequestId":"r3"})");
        return JsonReply(200, R"({"RecordId":")" + rec.ID + R"(","RequestId":"r3"})");
      }
      return JsonReply(400, R"({"Code":"DomainRecordNotBelongToUser"})");
    }
    findings.Add("unknown action " + action);
    return JsonReply(400, "{}");
  }

  // Alibaba's RPC signature: the sorted parameters without Signature,
  // names and values percent-encoded (RFC 3986), joined; then
  // "GET&%2F&" + the percent-encoded query; HMAC-SHA1 under secret + "&".
  void checkSignature(const std::map<std::string, std::string>& p) {
    std::string canonical;
    for (const auto& [k, v] : p) {
      if (k == "Signature") continue;
      if (!canonical.empty()) canonical += '&';
      canonical += PercentEncode(k) + "=" + PercentEncode(v);
    }
    const std::string toSign = "GET&" + PercentEncode("/") + "&" + PercentEncode(canonical);
    const std::string want = Base64(HmacRaw(EVP_sha1(), std::string(kSecret) + "&", toSign));
    auto at = [&](const char* k) { return p.count(k) ? p.at(k) : std::string("<none>"); };
    findings.Expect(at("Signature") == want, "signature " + at("Signature") + " want " + want);
    findings.Expect(at("AccessKeyId") == kKeyID, "AccessKeyId");
    findings.Expect(at("SignatureMethod") == "HMAC-SHA1" && at("SignatureVersion") == "1.0", "signature method");
    findings.Expect(at("Format") == "JSON" && at("Version") == "2015-01-09", "format/version");
    findings.Expect(at("Timestamp").size() == 20 && at("Timestamp").back() == 'Z', "timestamp " + at("Timestamp"));
    findings.Expect(nonces_.insert(at("SignatureNonce")).second, "nonce reused");
  }

  std::set<std::string> nonces_;
  HttpsTestServer server_;
};

class AlidnsTest : public FakeProviderTest<FakeAlidns, &ProviderEndpoints::Alidns> {
 protected:
  std::string Secret() const override { return kSecret; }
};

TEST_F(AlidnsTest, CreatesUpdatesAndLeavesARecordThatHoldsTheAddress) {
  const std::string key = AddTask("alidns", kKeyID, kSecret, {"www.example.com", "example.com"});
  config::Domains d = Pass();
  ASSERT_EQ(2u, d.IpDomains->size());
  EXPECT_EQ("203.0.113.7", d.IpAddr);
  for (const auto& dom : *d.IpDomains) EXPECT_EQ("成功", dom.UpdateStatus) << dom.String() << dom.Message;
  {
    std::lock_guard lock(fake_->mutex);
    ASSERT_EQ(2u, fake_->records.size());
    EXPECT_EQ("www", fake_->records[0].RR);
    EXPECT_EQ("@", fake_->records[1].RR);
    EXPECT_EQ("600", fake_->records[0].TTL);
    EXPECT_EQ("A", fake_->records[0].Type);
    EXPECT_EQ("example.com", fake_->calls[2]["SubDomain"]);
  }

  SetAddress("203.0.113.8");
  d = Pass();
  for (const auto& dom : *d.IpDomains) EXPECT_EQ("成功", dom.UpdateStatus) << dom.Message;
  {
    std::lock_guard lock(fake_->mutex);
    EXPECT_EQ("203.0.113.8", fake_->records[0].Value);
    EXPECT_EQ("203.0.113.8", fake_->records[1].Value);
  }
  EXPECT_EQ((std::vector<std::string>{"DescribeSubDomainRecords", "AddDomainRecord", "DescribeSubDomainRecords",
                                      "AddDomainRecord", "DescribeSubDomainRecords", "UpdateDomainRecord",
                                      "DescribeSubDomainRecords", "UpdateDomainRecord"}),
            fake_->Actions());

  ForceNextPass(key);
  d = Pass();
  for (const auto& dom : *d.IpDomains) EXPECT_EQ("未改变", dom.UpdateStatus);
  EXPECT_EQ(10u, fake_->Actions().size());  // two lookups, no change
  d = Pass();  // the address cache: nothing asked
  EXPECT_EQ(10u, fake_->Actions().size());
  EXPECT_EQ("未改变", d.IpDomains->front().UpdateStatus);
}

TEST_F(AlidnsTest, FailedCallsAreFailuresAndTheNextPassTriesAgain) {
  struct Case {
    int lookupStatus;
    const char* lookupBody;
    bool updateWithoutID;
    const char* message;  // part of the domain's message
  };
  const Case cases[] = {
      {400, R"({"Code":"InvalidAccessKeyId.NotFound","Message":"Specified access key is not found."})", false,
       "返回状态码: 400"},
      {200, "<html>not json</html>", false, "解析json结果失败"},
      {200, "", true, "返回的RecordId为空"},
  };
  for (const Case& c : cases) {
    FreshSavedStore();
    {
      std::lock_guard lock(fake_->mutex);
      fake_->records = {{"id9", "example.com", "www", "A", "198.51.100.1", "600"}};
      fake_->calls.clear();
      fake_->lookupStatus = c.lookupStatus;
      fake_->lookupBody = c.lookupBody;
      fake_->updateWithoutID = c.updateWithoutID;
    }
    AddTask("alidns", kKeyID, kSecret, {"www.example.com"});
    config::Domain d = Only(Pass());
    EXPECT_EQ("失败", d.UpdateStatus) << c.message;
    EXPECT_NE(std::string::npos, d.Message.find(c.message)) << d.Message;
    EXPECT_FALSE(d.LastUpdateStatusTime.empty());
    const size_t asked = fake_->Actions().size();
    Pass();  // same address: asked again all the same
    ASSERT_LT(asked, fake_->Actions().size()) << c.message;
    EXPECT_EQ("DescribeSubDomainRecords", fake_->Actions()[asked]);
  }
  // The lookup's message names the provider's own text.
  EXPECT_EQ(2u, log_.Count("Specified access key is not found."));
}

TEST_F(AlidnsTest, ThrottlingPausesTheWholeTaskUntilItIsSwitched) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->throttled = true;
  }
  const std::string key = AddTask("alidns", kKeyID, kSecret, {"a.example.com", "b.example.com"});
  config::Domains d = Pass();
  EXPECT_EQ("失败", d.IpDomains->at(0).UpdateStatus);
  EXPECT_EQ("", d.IpDomains->at(1).UpdateStatus);  // not asked: the account is throttled
  Pass();
  EXPECT_EQ(1u, fake_->Actions().size());
  const auto hold = config::GetDDNSTaskList().front().Hold;
  ASSERT_TRUE(hold);
  EXPECT_NE(std::string::npos, hold->Message.find("Throttling")) << hold->Message;

  {
    std::lock_guard lock(fake_->mutex);
    fake_->throttled = false;
  }
  ASSERT_OK(config::EnableDDNSTaskByKey(key, true));
  EXPECT_FALSE(config::GetDDNSTaskList().front().Hold);
  d = Pass();
  for (const auto& dom : *d.IpDomains) EXPECT_EQ("成功", dom.UpdateStatus) << dom.Message;
}

}  // namespace
}  // namespace tarnwick::ddns
