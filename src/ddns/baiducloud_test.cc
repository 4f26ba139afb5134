// Baidu Cloud DNS against a loopback fake that checks every request as the
// API does: the bce-auth-v1 authorization recomputed from the documented
// formula (host signed), JSON bodies, upper-case IPv6 record data.

#include <algorithm>

#include "ddns/provider_test_fixture.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kAK = "baidu-ak";
constexpr const char* kSK = "baidu-sk-secret";

class FakeBaidu {
 public:
  FakeBaidu() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  boost::json::array records{boost::json::object{{"recordId", 11}, {"domain", "home"}, {"view", "DEFAULT"},
                                                 {"rdtype", "A"}, {"ttl", 600}, {"rdata", "198.51.100.1"},
                                                 {"zoneName", "example.com"}, {"status", "RUNNING"}}};
  std::vector<std::string> paths;
  int listStatus = 200;
  std::string listBody;
  Findings findings;

  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex);
    return paths;
  }

 private:
  // bce-auth-v1/{ak}/{timestamp}/{expiry}/{signed headers}/{signature}: the
  // signing key is HMAC-SHA256(sk, prefix) in hex; the canonical request is
  // method, URI, query and the "host:" line with the value URI-encoded.
  void checkAuthorization(const ReceivedRequest& r) {
    const std::string auth = r.Header("Authorization");
    const std::string head = std::string("bce-auth-v1/") + kAK + "/";
    const size_t hostAt = auth.find("/1800/host/");
    if (auth.rfind(head, 0) != 0 || hostAt == std::string::npos) {
      findings.Add("authorization " + auth);
      return;
    }
    const std::string prefix = auth.substr(0, hostAt + 5);
    const std::string signature = auth.substr(hostAt + 11);
    const std::string canonical = "POST\n" + r.Path() + "\n\nhost:" + PercentEncode(r.Header("Host"));
    findings.Expect(signature == HmacHex(EVP_sha256(), HmacHex(EVP_sha256(), kSK, prefix), canonical),
                    "signature of " + r.Target);
  }

  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    paths.push_back(r.Path());
    checkAuthorization(r);
    findings.Expect(r.Method == "POST", "method");
    findings.Expect(r.Header("Content-Type") == "application/json", "content type");
    const auto body = JsonOf(r.Body);
    const auto* o = body.if_object();
    if (!o) {
      findings.Add("body " + r.Body);
      return JsonReply(400, "{}");
    }
    if (r.Path() == "/v1/domain/resolve/list") {
      if (listStatus != 200 || !listBody.empty()) return JsonReply(listStatus, listBody);
      // The whole zone, page by page: "pageNo" from 1 (a key the API does not
      // know, like "pageNum", is ignored), at most 1000 a page.
      const int64_t pageNo = o->contains("pageNo") ? o->at("pageNo").to_number<int64_t>() : 1;
      const int64_t pageSize = std::min<int64_t>(o->at("pageSize").to_number<int64_t>(), 1000);
      findings.Expect(!o->contains("pageNum"), "undocumented pageNum");
      boost::json::array zone;
      for (const auto& rec : records)
        if (rec.at("zoneName") == o->at("domain")) zone.push_back(rec);
      boost::json::array page;
      for (int64_t i = (pageNo - 1) * pageSize; i < std::min<int64_t>(pageNo * pageSize, zone.size()); ++i)
        page.push_back(zone[i]);
      return JsonReply(200, core::jsonrec::Serialize(boost::json::object{
                                {"totalCount", zone.size()}, {"pageNo", pageNo}, {"pageSize", pageSize},
                                {"result", page}}));
    }
    const std::string rdata(o->at("rdata").as_string());
    std::string upper = rdata;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    findings.Expect(rdata == upper, "rdata not upper case: " + rdata);
    if (r.Path() == "/v1/domain/resolve/add") {
      findings.Expect(o->size() == 6 && o->contains("rdType") && o->contains("zoneName") &&
                          o->contains("view") && o->at("view") == "DEFAULT",
                      "add body " + r.Body);
      records.push_back(boost::json::object{{"recordId", 12}, {"domain", o->at("domain")}, {"view", "DEFAULT"},
                                            {"rdtype", o->at("rdType")}, {"ttl", o->at("ttl")},
                                            {"rdata", o->at("rdata")}, {"zoneName", o->at("zoneName")},
                                            {"status", "RUNNING"}});
      return ServerReply{200, {}, ""};
    }
    if (r.Path() == "/v1/domain/resolve/edit") {
      findings.Expect(o->size() == 7 && o->contains("recordId") && o->contains("view"), "edit body " + r.Body);
      for (auto& rec : records) {
        if (rec.at("recordId") != o->at("recordId")) continue;
        findings.Expect(rec.at("rdtype") == o->at("rdType"), "edit changes the record type");
        findings.Expect(rec.at("ttl") == o->at("ttl"), "edit changes the TTL");
        rec.as_object()["rdata"] = o->at("rdata");
        return ServerReply{200, {}, ""};
      }
    }
    findings.Add("unexpected " + r.Target + " " + r.Body);
    return JsonReply(404, "{}");
  }

  HttpsTestServer server_;
};

class BaiduCloudTest : public FakeProviderTest<FakeBaidu, &ProviderEndpoints::Baiducloud> {
 protected:
  std::string Secret() const override { return kSK; }
};

TEST_F(BaiduCloudTest, AnIPv6TaskKeepsItsOwnRecordAndLeavesTheARecordAlone) {
  SetAddress("2001:db8::5");
  const std::string key = AddTask("baiducloud", kAK, kSK, {"home.example.com"}, "", "IPv6");
  config::Domain d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus) << d.Message;
  SetAddress("2001:db8::a:6");
  d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus) << d.Message;
  ForceNextPass(key);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);  // "2001:DB8::A:6" is the same address
  EXPECT_EQ((std::vector<std::string>{"/v1/domain/resolve/list", "/v1/domain/resolve/add", "/v1/domain/resolve/list",
                                      "/v1/domain/resolve/edit", "/v1/domain/resolve/list"}),
            fake_->Paths());
  std::lock_guard lock(fake_->mutex);
  ASSERT_EQ(2u, fake_->records.size());
  EXPECT_EQ("198.51.100.1", fake_->records[0].at("rdata").as_string());
  EXPECT_EQ("AAAA", fake_->records[1].at("rdtype").as_string());
  EXPECT_EQ("2001:DB8::A:6", fake_->records[1].at("rdata").as_string());
  EXPECT_EQ(300, fake_->records[1].at("ttl").to_number<int>());
}

TEST_F(BaiduCloudTest, ARecordBeyondTheFirstPageOfALargeZoneIsUpdatedNotCreatedAgain) {
  {
    std::lock_guard lock(fake_->mutex);
    boost::json::array zone;
    for (int i = 0; i < 1500; ++i) {
      zone.push_back(boost::json::object{{"recordId", 1000 + i}, {"domain", "host" + std::to_string(i)},
                                         {"view", "DEFAULT"}, {"rdtype", "A"}, {"ttl", 600},
                                         {"rdata", "198.51.100.9"}, {"zoneName", "example.com"},
                                         {"status", "RUNNING"}});
    }
    zone.push_back(fake_->records.front());  // "home", on the second page
    fake_->records = std::move(zone);
  }
  AddTask("baiducloud", kAK, kSK, {"home.example.com"});
  EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
  EXPECT_EQ((std::vector<std::string>{"/v1/domain/resolve/list", "/v1/domain/resolve/list", "/v1/domain/resolve/edit"}),
            fake_->Paths());
  std::lock_guard lock(fake_->mutex);
  EXPECT_EQ(1501u, fake_->records.size());
  EXPECT_EQ("203.0.113.7", fake_->records.back().at("rdata").as_string());
}

TEST_F(BaiduCloudTest, FailedLookupsAreFailures) {
  ExpectFailedLookups("baiducloud", kAK, "/v1/domain/resolve/list",
                      {{403, R"({"code":"AccessDenied","message":"signature mismatch"})", "signature mismatch"},
                       {200, "not json", "解析json结果失败"}});
}

}  // namespace
}  // namespace tarnwick::ddns
