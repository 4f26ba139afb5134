// Huawei Cloud DNS against a loopback fake that checks every request as the
// API gateway does: the SDK-HMAC-SHA256 signature recomputed from the
// documented canonical request, and the record set bodies.

#include <algorithm>
#include <map>

#include "ddns/provider_test_fixture.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kAK = "HPUAEXAMPLEAK";
constexpr const char* kSK = "huawei-secret-key";

class FakeHuawei {
 public:
  FakeHuawei() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  boost::json::array recordsets{boost::json::object{{"id", "other"}, {"name", "other.example.com."},
                                                    {"type", "A"}, {"ttl", 300},
                                                    {"records", boost::json::array{"198.51.100.1"}},
                                                    {"zone_id", "zid"}, {"status", "ACTIVE"}}};
  boost::json::array zones{boost::json::object{{"id", "zid0"}, {"name", "myexample.com."}},
                           boost::json::object{{"id", "zid"}, {"name", "Example.com."}}};
  std::vector<std::string> calls;
  int lookupStatus = 200;
  bool answerWithoutRecords = false;
  Findings findings;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void checkSignature(const ReceivedRequest& r) {
    const std::string auth = r.Header("Authorization");
    const std::string prefix = std::string("SDK-HMAC-SHA256 Access=") + kAK + ", SignedHeaders=";
    if (auth.rfind(prefix, 0) != 0) {
      findings.Add("authorization " + auth);
      return;
    }
    const size_t sigAt = auth.find(", Signature=");
    const std::string signedList = auth.substr(prefix.size(), sigAt - prefix.size());
    const std::string signature = auth.substr(sigAt + 12);
    findings.Expect(signedList.find("x-sdk-date") != std::string::npos, "x-sdk-date not signed");
    findings.Expect(signedList.find("content-type") == std::string::npos, "content-type signed");

    // Canonical URI: each path piece escaped, always ending in "/".
    std::string uri = r.Path();
    if (uri.back() != '/') uri += '/';
    // Canonical query: sorted pairs, names and values escaped.
    auto pairs = FormPairs(r.Query());
    std::sort(pairs.begin(), pairs.end());
    std::string query;
    for (const auto& [k, v] : pairs) query += (query.empty() ? "" : "&") + PercentEncode(k) + "=" + PercentEncode(v);
    std::string headers;
    for (size_t start = 0; start <= signedList.size();) {
      size_t end = signedList.find(';', start);
      if (end == std::string::npos) end = signedList.size();
      const std::string name = signedList.substr(start, end - start);
      headers += name + ":" + r.Header(name) + "\n";
      start = end + 1;
    }
    const std::string canonical = r.Method + "\n" + uri + "\n" + query + "\n" + headers + "\n" + signedList + "\n" +
                                  Sha256Hex(r.Body);
    const std::string toSign = "SDK-HMAC-SHA256\n" + r.Header("X-Sdk-Date") + "\n" + Sha256Hex(canonical);
    findings.Expect(signature == HmacHex(EVP_sha256(), kSK, toSign), "signature of " + r.Method + " " + r.Target);
  }

  // The "name" filter as the API applies it: "like" (the default) finds
  // every name that holds the text, "equal" the name itself; DNS names
  // compare without regard to case, with or without the final dot.
  bool nameMatches(const boost::json::value& item, std::map<std::string, std::string>& q) {
    if (!q.count("name")) return true;
    auto norm = [](std::string n) {
      for (char& c : n) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (!n.empty() && n.back() == '.') n.pop_back();
      return n;
    };
    const std::string have = norm(std::string(item.at("name").as_string()));
    const std::string want = norm(q["name"]);
    const std::string mode = q.count("search_mode") ? q["search_mode"] : "like";
    findings.Expect(mode == "like" || mode == "equal", "search_mode " + mode);
    return mode == "equal" ? have == want : have.find(want) != std::string::npos;
  }

  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    calls.push_back(r.Method + " " + r.Target);
    checkSignature(r);
    findings.Expect(r.Header("Content-Type") == "application/json", "content type");
    const std::string path = r.Path();
    auto q = FormMap(r.Query());
    if (r.Method == "GET" && path == "/v2/recordsets") {
      if (lookupStatus != 200) return JsonReply(lookupStatus, R"({"error_code":"APIGW.0301","error_msg":"Incorrect IAM authentication information"})");
      boost::json::array hit;
      for (const auto& s : recordsets)
        if (s.at("type").as_string() == q["type"] && nameMatches(s, q)) hit.push_back(s);
      // One page: "limit" 0..500 (500 when absent) from "offset".
      const size_t limit = q.count("limit") ? std::stoul(q["limit"]) : 500;
      const size_t offset = q.count("offset") ? std::stoul(q["offset"]) : 0;
      findings.Expect(limit <= 500, "limit " + q["limit"]);
      boost::json::array page;
      for (size_t i = offset; i < std::min(hit.size(), offset + std::min<size_t>(limit, 500)); ++i)
        page.push_back(hit[i]);
      return JsonReply(200, core::jsonrec::Serialize(boost::json::object{
                                {"recordsets", page}, {"metadata", {{"total_count", hit.size()}}}}));
    }
    if (r.Method == "GET" && path == "/v2/zones") {
      boost::json::array hit;
      for (const auto& z : zones)
        if (nameMatches(z, q)) hit.push_back(z);
      return JsonReply(200, core::jsonrec::Serialize(boost::json::object{
                                {"zones", hit}, {"metadata", {{"total_count", hit.size()}}}}));
    }
    auto body = JsonOf(r.Body);
    const auto* o = body.if_object();
    if (!o) {
      findings.Add("body " + r.Body);
      return JsonReply(400, "{}");
    }
    findings.Expect(o->contains("name") && o->contains("type") && o->contains("ttl") && o->contains("records"),
                    "body fields " + r.Body);
    findings.Expect(!o->contains("ID") && !o->contains("zone_id") && !o->contains("Status"), "empty fields " + r.Body);
    boost::json::object answer = *o;
    if (answerWithoutRecords) {
      answer.erase("records");
      answer["status"] = "ERROR";
      return JsonReply(200, core::jsonrec::Serialize(answer));
    }
    if (r.Method == "POST" && path == "/v2/zones/zid/recordsets") {
      answer["id"] = "rs1";
      answer["zone_id"] = "zid";
      answer["status"] = "PENDING_CREATE";
      recordsets.push_back(answer);
      return JsonReply(202, core::jsonrec::Serialize(answer));
    }
    if (r.Method == "PUT" && path == "/v2/zones/zid/recordsets/rs1") {
      for (auto& s : recordsets) {
        if (s.at("id").as_string() != "rs1") continue;
        s.as_object()["records"] = o->at("records");
        s.as_object()["ttl"] = o->at("ttl");
        answer["status"] = "PENDING_UPDATE";
        return JsonReply(202, core::jsonrec::Serialize(answer));
      }
    }
    findings.Add("unexpected " + r.Method + " " + r.Target);
    return JsonReply(404, "{}");
  }

  HttpsTestServer server_;
};

class HuaweicloudTest : public FakeProviderTest<FakeHuawei, &ProviderEndpoints::Huaweicloud> {
 protected:
  std::string Secret() const override { return kSK; }
};

TEST_F(HuaweicloudTest, CreatesInTheNamedZoneThenUpdatesItsRecordSet) {
  const std::string key = AddTask("huaweicloud", kAK, kSK, {"www.example.com"});
  config::Domain d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus) << d.Message;
  SetAddress("203.0.113.8");
  d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus) << d.Message;
  ForceNextPass(key);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);
  const auto calls = fake_->Calls();
  ASSERT_EQ(6u, calls.size());
  // Sent as signed: sorted.
  EXPECT_EQ("GET /v2/recordsets?limit=500&name=www.example.com.&offset=0&search_mode=equal&type=A", calls[0]);
  EXPECT_EQ("GET /v2/zones?name=example.com.&search_mode=equal", calls[1]);  // not myexample.com.
  EXPECT_EQ("POST /v2/zones/zid/recordsets", calls[2]);
  EXPECT_EQ("PUT /v2/zones/zid/recordsets/rs1", calls[4]);
  std::lock_guard lock(fake_->mutex);
  const auto& created = fake_->recordsets.back();
  EXPECT_EQ("www.example.com.", created.at("name").as_string());
  EXPECT_EQ(300, created.at("ttl").to_number<int>());
  EXPECT_EQ("203.0.113.8", created.at("records").at(0).as_string());
}

TEST_F(HuaweicloudTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::function<void(FakeHuawei&)> arrange;
    const char* message;
  };
  const Case cases[] = {
      {"signature refused", [](FakeHuawei& f) { f.lookupStatus = 401; }, "返回状态码: 401"},
      {"no zone", [](FakeHuawei& f) { f.zones.clear(); }, "zone not found"},
      {"only a zone of a longer name", [](FakeHuawei& f) { f.zones.erase(f.zones.begin() + 1); }, "zone not found"},
      {"no records in the answer", [](FakeHuawei& f) { f.answerWithoutRecords = true; }, "ERROR"},
  };
  for (const Case& c : cases) {
    FreshSavedStore();
    use(std::make_unique<FakeHuawei>());
    {
      std::lock_guard lock(fake_->mutex);
      c.arrange(*fake_);
    }
    AddTask("huaweicloud", kAK, kSK, {"www.example.com"}, "120");
    const config::Domain d = Only(Pass());
    EXPECT_EQ("失败", d.UpdateStatus) << c.name;
    EXPECT_NE(std::string::npos, d.Message.find(c.message)) << c.name << ": " << d.Message;
    EXPECT_EQ(std::vector<std::string>{}, fake_->findings.List()) << c.name;
  }
  EXPECT_EQ(2u, log_.Count("未能找到公网域名, 请检查域名是否添加"));
}

TEST_F(HuaweicloudTest, TheRecordSetOfTheExactNameIsFoundAmongManyLookalikes) {
  {
    std::lock_guard lock(fake_->mutex);
    // 600 names that hold "www.example.com" without being it, then the
    // record set itself, spelt in another case.
    for (int i = 0; i < 600; ++i) {
      fake_->recordsets.push_back(boost::json::object{
          {"id", "x" + std::to_string(i)}, {"name", "h" + std::to_string(i) + ".www.example.com."}, {"type", "A"},
          {"ttl", 300}, {"records", boost::json::array{"198.51.100.2"}}, {"zone_id", "zid"}, {"status", "ACTIVE"}});
    }
    fake_->recordsets.push_back(boost::json::object{{"id", "rs1"}, {"name", "WWW.Example.com."}, {"type", "A"},
                                                    {"ttl", 300}, {"records", boost::json::array{"198.51.100.3"}},
                                                    {"zone_id", "zid"}, {"status", "ACTIVE"}});
  }
  AddTask("huaweicloud", kAK, kSK, {"www.example.com"});
  EXPECT_EQ("成功", Only(Pass()).UpdateStatus);
  const auto calls = fake_->Calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("PUT /v2/zones/zid/recordsets/rs1", calls[1]);  // updated, not created a second time
  std::lock_guard lock(fake_->mutex);
  EXPECT_EQ("203.0.113.7", fake_->recordsets.back().at("records").at(0).as_string());
}

}  // namespace
}  // namespace tarnwick::ddns
