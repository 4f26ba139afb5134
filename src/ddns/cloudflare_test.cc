// Cloudflare against a loopback fake that checks every request as the v4
// API does: the bearer token, JSON bodies, a PATCH that touches only content
// and TTL, so the record's comment and tags survive.

#include <optional>

#include "core/local_time.h"
#include "ddns/provider_test_fixture.h"
#include "ddns/testing/provider_endpoints.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kToken = "cf-token-Y2xvdWQ";

class FakeCloudflare {
 public:
  FakeCloudflare() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  boost::json::array zones{boost::json::object{{"id", "z1"}, {"name", "example.com"}, {"status", "active"},
                                               {"paused", false}}};
  boost::json::array records;  // full record objects as the API keeps them
  std::vector<std::string> calls;  // "METHOD target"
  int zonesStatus = 200;
  std::string redirectTo;  // the zone lookup answers a redirect there when set
  std::string recordsBody;  // replaces the record lookup's answer when set
  bool refuseChange = false;
  std::optional<std::string> retryAfter;  // when set, every call is answered 429 with it
  Findings findings;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  static ServerReply ok(boost::json::value result) {
    boost::json::object o{{"success", true}, {"errors", boost::json::array{}},
                          {"messages", boost::json::array{boost::json::object{{"code", 10000}, {"message", "ok"}}}},
                          {"result", std::move(result)}};
    return JsonReply(200, core::jsonrec::Serialize(o));
  }

  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    calls.push_back(r.Method + " " + r.Target);
    findings.Expect(r.Header("Authorization") == std::string("Bearer ") + kToken, "authorization");
    findings.Expect(r.Header("Content-Type") == "application/json", "content type");
    const std::string path = r.Path();
    auto q = FormMap(r.Query());
    if (retryAfter) {
      ServerReply limited = JsonReply(429, R"({"success":false,"errors":[{"code":971,"message":"Please wait and consider throttling your request speed"}],"messages":[],"result":null})");
      limited.Headers.emplace_back("Retry-After", *retryAfter);
      return limited;
    }
    if (r.Method == "GET" && path == "/client/v4/zones") {
      findings.Expect(q["status"] == "active" && q["per_page"] == "50", "zone query " + r.Query());
      if (!redirectTo.empty()) return ServerReply{302, {{"Location", redirectTo}}, ""};
      if (zonesStatus != 200)
        return JsonReply(zonesStatus, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}],"messages":[],"result":null})");
      boost::json::array hit;
      for (const auto& z : zones)
        if (z.at("name").as_string() == q["name"]) hit.push_back(z);
      return ok(hit);
    }
    const std::string recordsPath = "/client/v4/zones/z1/dns_records";
    if (r.Method == "GET" && path == recordsPath) {
      findings.Expect(q["per_page"] == "50", "record query " + r.Query());
      if (!recordsBody.empty()) return JsonReply(200, recordsBody);
      boost::json::array hit;
      for (const auto& rec : records)
        if (rec.at("name").as_string() == q["name"] && rec.at("type").as_string() == q["type"]) hit.push_back(rec);
      return ok(hit);
    }
    auto body = JsonOf(r.Body);
    if (refuseChange)
      return JsonReply(200, R"({"success":false,"errors":[{"code":1004,"message":"DNS Validation Error"}],"messages":[],"result":null})");
    if (r.Method == "POST" && path == recordsPath) {
      // The documented create body has no "id": the API assigns it.
      findings.Expect(body.is_object() && !body.as_object().contains("id") && body.at("proxied") == false,
                      "create body " + r.Body);
      boost::json::object rec = body.as_object();
      rec["id"] = "r" + std::to_string(records.size() + 1);
      rec["comment"] = nullptr;
      records.push_back(rec);
      return ok(rec);
    }
    if (r.Method == "PATCH" && path.rfind(recordsPath + "/", 0) == 0) {
      const std::string id = path.substr(recordsPath.size() + 1);
      findings.Expect(body.is_object() && body.as_object().size() == 2 && body.as_object().contains("content") &&
                          body.as_object().contains("ttl"),
                      "patch body " + r.Body);
      for (auto& rec : records) {
        if (rec.at("id").as_string() != id) continue;
        rec.as_object()["content"] = body.at("content");
        rec.as_object()["ttl"] = body.at("ttl");
        return ok(rec);
      }
      return JsonReply(404, R"({"success":false,"errors":[{"code":81044,"message":"Record does not exist."}]})");
    }
    findings.Add("unexpected " + r.Method + " " + r.Target);
    return JsonReply(404, "{}");
  }

  HttpsTestServer server_;
};

class CloudflareTest : public FakeProviderTest<FakeCloudflare, &ProviderEndpoints::Cloudflare> {
 protected:
  std::string Secret() const override { return kToken; }
};

TEST_F(CloudflareTest, CreatesThenPatchesContentAndTTLOnly) {
  const std::string key = AddTask("cloudflare", "", kToken, {"example.com"}, "auto");
  EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
  {
    std::lock_guard lock(fake_->mutex);
    ASSERT_EQ(1u, fake_->records.size());
    const auto& rec = fake_->records[0];
    EXPECT_EQ("example.com", rec.at("name").as_string());
    EXPECT_EQ(1, rec.at("ttl").to_number<int>());  // "auto" is no number: Cloudflare's automatic TTL
    EXPECT_EQ("203.0.113.7", rec.at("content").as_string());
    fake_->records[0].as_object()["comment"] = "router";
    fake_->records[0].as_object()["tags"] = boost::json::array{"home"};
    fake_->records[0].as_object()["proxied"] = true;
  }
  SetAddress("203.0.113.9");
  EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
  {
    std::lock_guard lock(fake_->mutex);
    const auto& rec = fake_->records[0];
    EXPECT_EQ("203.0.113.9", rec.at("content").as_string());
    EXPECT_EQ("router", rec.at("comment").as_string());
    EXPECT_EQ(1u, rec.at("tags").as_array().size());
    EXPECT_EQ(true, rec.at("proxied").as_bool());
  }
  ForceNextPass(key);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);
  const auto calls = fake_->Calls();
  ASSERT_EQ(8u, calls.size());
  EXPECT_EQ("GET /client/v4/zones?name=example.com&status=active&per_page=50", calls[0]);
  EXPECT_EQ("GET /client/v4/zones/z1/dns_records?type=A&name=example.com&per_page=50", calls[1]);
  EXPECT_EQ("POST /client/v4/zones/z1/dns_records", calls[2]);
  EXPECT_EQ("PATCH /client/v4/zones/z1/dns_records/r1", calls[5]);
}

TEST_F(CloudflareTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(FakeCloudflare&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"token refused", [](FakeCloudflare& f) { f.zonesStatus = 403; }, "返回状态码: 403"},
      {"no zone", [](FakeCloudflare& f) { f.zones.clear(); }, "zone not found"},
      {"two zones", [](FakeCloudflare& f) { f.zones.push_back(f.zones[0]); }, "zone not unique"},
      {"records not json", [](FakeCloudflare& f) { f.recordsBody = "{\"success\":"; }, "解析json结果失败"},
      {"change refused", [](FakeCloudflare& f) { f.refuseChange = true; }, "DNS Validation Error"},
  };
  for (const Case& c : cases) {
    FreshSavedStore();
    fake_ = std::make_unique<FakeCloudflare>();
    ProviderEndpoints e;
    e.Cloudflare = fake_->BaseURL();
    SetProviderEndpointsForTest(e);
    {
      std::lock_guard lock(fake_->mutex);
      c.arrange(*fake_);
    }
    AddTask("cloudflare", "", kToken, {"www.example.com"});
    const config::Domain d = Only(Pass());
    EXPECT_EQ("失败", d.UpdateStatus) << c.name;
    EXPECT_NE(std::string::npos, d.Message.find(c.message)) << c.name << ": " << d.Message;
    const size_t asked = fake_->Calls().size();
    Pass();
    EXPECT_EQ(2 * asked, fake_->Calls().size()) << c.name;  // the next pass tries again
    EXPECT_EQ(std::vector<std::string>{}, fake_->findings.List()) << c.name;
  }
}

TEST_F(CloudflareTest, A429PausesTheTaskForItsRetryAfter) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->retryAfter = "120";
  }
  AddTask("cloudflare", "", kToken, {"a.example.com", "b.example.com"});
  const int64_t before = core::NowSeconds();
  const config::Domains d = Pass();
  EXPECT_EQ("失败", d.IpDomains->at(0).UpdateStatus);
  EXPECT_NE(std::string::npos, d.IpDomains->at(0).Message.find("429")) << d.IpDomains->at(0).Message;
  EXPECT_EQ("", d.IpDomains->at(1).UpdateStatus);
  Pass();
  Pass();
  EXPECT_EQ(1u, fake_->Calls().size());  // one refused call, then silence
  const auto hold = config::GetDDNSTaskList().front().Hold;
  ASSERT_TRUE(hold);
  const auto until = core::ParseLocalTimeText(hold->Until);
  ASSERT_OK(until) << hold->Until;
  EXPECT_GE(*until, before + 119);
  EXPECT_LE(*until, core::NowSeconds() + 121);
}

TEST_F(CloudflareTest, ARedirectToPlainHttpIsNotFollowed) {
  HttpsTestServer plain([](const ReceivedRequest&) { return JsonReply(200, R"({"success":true,"result":[]})"); },
                        util::testing::ServerOptions{.Tls = false});
  {
    std::lock_guard lock(fake_->mutex);
    fake_->redirectTo = plain.BaseURL() + "/client/v4/zones";
  }
  AddTask("cloudflare", "", kToken, {"example.com"});
  EXPECT_EQ("失败", Only(Pass()).UpdateStatus);
  EXPECT_TRUE(plain.Requests().empty());  // the token never travels in the clear
}

}  // namespace
}  // namespace tarnwick::ddns
