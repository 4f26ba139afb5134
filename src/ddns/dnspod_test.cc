// Dnspod against a loopback fake that checks every request as Dnspod's API
// does: a form POST with a User-Agent, the login token, the common fields.

#include "core/local_time.h"
#include "ddns/provider_test_fixture.h"
#include "util/http_client.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kTokenID = "13490";
constexpr const char* kToken = "6b5976c68aba5b14a0558b77c17c3932";

class FakeDnspod {
 public:
  struct Record {
    std::string ID, Domain, Sub, Type, Value, TTL;
    std::string Line = "默认", LineID = "0";
  };

  FakeDnspod() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  std::vector<Record> records;
  std::vector<std::string> paths;
  std::vector<std::string> agents;  // the User-Agent of each request
  std::string listCode;  // when set, the lookup answers this code without records
  std::string changeCode = "1";
  int listStatus = 200;  // with listBody, replaces the lookup's answer
  std::string listBody;
  std::string failType;  // changes of records of this type are refused
  // Answers as the international site documents it: lines named in English
  // ("default"), listed without line ids.
  bool intl = false;
  Findings findings;

  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex);
    return paths;
  }

 private:
  static ServerReply status(const std::string& code, const std::string& message, const std::string& more = "") {
    return JsonReply(200, R"({"status":{"code":")" + code + R"(","message":")" + message +
                              R"(","created_at":"2022-07-18 08:30:00"})" + more + "}");
  }

  // The lines a domain offers, by name and by id.
  std::string lineIDOf(const std::string& name) const {
    static const std::map<std::string, std::string> kLines = {{"默认", "0"}, {"电信", "10=0"}, {"境外", "3=0"}};
    static const std::map<std::string, std::string> kIntlLines = {{"default", "0"}, {"Default", "0"}, {"US", "3=0"}};
    const auto& lines = intl ? kIntlLines : kLines;
    auto it = lines.find(name);
    return it == lines.end() ? "" : it->second;
  }

  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    paths.push_back(r.Path());
    agents.push_back(r.Header("User-Agent"));
    findings.Expect(r.Method == "POST", "method " + r.Method);
    findings.Expect(r.Header("Content-Type") == "application/x-www-form-urlencoded", "content type");
    auto f = FormMap(r.Body);
    findings.Expect(f["login_token"] == std::string(kTokenID) + "," + kToken, "login_token " + f["login_token"]);
    findings.Expect(f["format"] == "json", "format");
    if (r.Path() == "/Record.List") {
      // Documented: domain, sub_domain, offset, length; it lists every type.
      findings.Expect(!f.count("record_type"), "Record.List given record_type");
      if (!listBody.empty()) return JsonReply(listStatus, listBody);
      if (!listCode.empty()) return status(listCode, listCode == "-1" ? "Login fail, please check login info" : "x");
      std::string list;
      for (const Record& rec : records) {
        if (rec.Domain != f["domain"] || rec.Sub != f["sub_domain"]) continue;
        if (!list.empty()) list += ",";
        list += R"({"id":")" + rec.ID + R"(","name":")" + rec.Sub + R"(","line":")" + rec.Line +
                (intl ? "" : R"(","line_id":")" + rec.LineID) + R"(","type":")" + rec.Type + R"(","ttl":")" + rec.TTL +
                R"(","value":")" + rec.Value + R"(","enabled":"1"})";
      }
      if (list.empty()) return status("10", "No records");
      return status("1", "Action completed successful", R"(,"records":[)" + list + "]");
    }
    findings.Expect(!f["record_type"].empty(), "no record_type");
    // record_line_id wins over record_line.
    const std::string lineID = f.count("record_line_id") ? f["record_line_id"] : lineIDOf(f["record_line"]);
    if (lineID.empty()) return status("26", "Invalid record line");
    if (f["record_type"] == failType) return status("7", "Domain is locked");
    if (changeCode != "1") return status(changeCode, changeCode == "-1" ? "Login fail" : "Domain is locked");
    if (r.Path() == "/Record.Create") {
      records.push_back({std::to_string(100 + records.size()), f["domain"], f["sub_domain"], f["record_type"],
                         f["value"], f["ttl"], f["record_line"], lineID});
      return status("1", "Action completed successful");
    }
    if (r.Path() == "/Record.Modify") {
      for (Record& rec : records) {
        if (rec.ID != f["record_id"]) continue;
        findings.Expect(rec.Type == f["record_type"], "record " + rec.ID + " rewritten as " + f["record_type"]);
        findings.Expect(rec.LineID == lineID, "record " + rec.ID + " moved to line " + lineID);
        rec.Type = f["record_type"];
        rec.LineID = lineID;
        rec.Value = f["value"];
        rec.TTL = f["ttl"];
        return status("1", "Action completed successful");
      }
      return status("8", "Record id invalid");
    }
    findings.Add("unknown path " + r.Path());
    return JsonReply(404, "{}");
  }

  HttpsTestServer server_;
};

class DnspodTest : public FakeProviderTest<FakeDnspod, &ProviderEndpoints::Dnspod> {
 protected:
  std::string Secret() const override { return kToken; }
};

TEST_F(DnspodTest, CreatesThenUpdatesEveryRecordThatDiffers) {
  const std::string key = AddTask("dnspod", kTokenID, kToken, {"home.example.com"}, "120");
  config::Domain d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus) << d.Message;
  {
    std::lock_guard lock(fake_->mutex);
    ASSERT_EQ(1u, fake_->records.size());
    EXPECT_EQ("home", fake_->records[0].Sub);
    EXPECT_EQ("120", fake_->records[0].TTL);
    EXPECT_EQ("203.0.113.7", fake_->records[0].Value);
    EXPECT_EQ("0", fake_->records[0].LineID);  // created on the default line
    // A second record of the name, holding another address.
    fake_->records.push_back({"200", "example.com", "home", "A", "198.51.100.1", "600"});
  }
  ForceNextPass(key);
  d = Only(Pass());
  EXPECT_EQ("成功", d.UpdateStatus);  // the last record handled decides
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Create", "/Record.List", "/Record.Modify"}),
            fake_->Paths());
  {
    std::lock_guard lock(fake_->mutex);
    EXPECT_EQ("203.0.113.7", fake_->records[1].Value);
  }
  ForceNextPass(key);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);
  EXPECT_EQ(5u, fake_->Paths().size());
}

TEST_F(DnspodTest, EachRecordKeepsItsLineAndOtherTypesAreLeftAlone) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->records = {
        {"1", "example.com", "home", "A", "198.51.100.1", "600"},
        {"2", "example.com", "home", "A", "198.51.100.2", "600", "电信", "10=0"},
        {"3", "example.com", "home", "AAAA", "2001:db8::1", "600"},
        {"4", "example.com", "home", "TXT", "v=spf1 -all", "600"},
        {"5", "example.com", "home", "A", "203.0.113.7", "600", "境外", "3=0"},
    };
  }
  AddTask("dnspod", kTokenID, kToken, {"home.example.com"});
  const config::Domain d = Only(Pass());
  EXPECT_EQ("未改变", d.UpdateStatus);  // the last A record handled already holds the address
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Modify", "/Record.Modify"}), fake_->Paths());
  std::lock_guard lock(fake_->mutex);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"203.0.113.7", "0"}, {"203.0.113.7", "10=0"}, {"2001:db8::1", "0"}, {"v=spf1 -all", "0"}, {"203.0.113.7", "3=0"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, fake_->records[i].Value) << i;
    EXPECT_EQ(want[i].second, fake_->records[i].LineID) << i;
  }
}

TEST_F(DnspodTest, ARefusedLoginOrTheRequestLimitPausesTheWholeTask) {
  struct Case {
    const char* code;
    int64_t holdSeconds;
    const char* says;
  };
  const Case cases[] = {{"-1", 3600, "Dnspod登录失败"}, {"-8", 3600, "Dnspod登录失败"}, {"-2", 300, "超出限制"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FreshSavedStore();
    use(std::make_unique<FakeDnspod>());
    {
      std::lock_guard lock(fake_->mutex);
      fake_->listCode = c.code;
    }
    std::vector<std::string> domains;
    for (int i = 0; i < 8; ++i) domains.push_back("h" + std::to_string(i) + ".example.com");
    const std::string key = AddTask("dnspod", kTokenID, kToken, domains);
    const int64_t before = core::NowSeconds();
    config::Domains d = Pass();
    EXPECT_EQ("失败", d.IpDomains->at(0).UpdateStatus);
    EXPECT_EQ(0u, d.IpDomains->at(0).Message.find(std::string("Code: ") + c.code)) << d.IpDomains->at(0).Message;
    for (size_t i = 1; i < d.IpDomains->size(); ++i) EXPECT_EQ("", d.IpDomains->at(i).UpdateStatus) << i;
    for (int i = 0; i < 4; ++i) Pass();
    EXPECT_EQ(std::vector<std::string>{"/Record.List"}, fake_->Paths());  // one refused login, not one per domain

    auto hold = config::GetDDNSTaskList().front().Hold;
    ASSERT_TRUE(hold);
    EXPECT_NE(std::string::npos, hold->Message.find(c.says)) << hold->Message;
    const auto until = core::ParseLocalTimeText(hold->Until);
    ASSERT_OK(until);
    EXPECT_GE(*until, before + c.holdSeconds - 1);
    EXPECT_LE(*until, core::NowSeconds() + c.holdSeconds + 1);

    // A new token: editing the task ends the pause at once.
    ASSERT_OK(config::UpdateTaskToDDNSTaskList(key, config::GetDDNSTaskList().front()));
    EXPECT_FALSE(config::GetDDNSTaskList().front().Hold);
    {
      std::lock_guard lock(fake_->mutex);
      fake_->listCode.clear();
    }
    d = Pass();
    for (const auto& dom : d.IpDomains.value()) EXPECT_EQ("成功", dom.UpdateStatus) << dom.String() << dom.Message;
  }
}

TEST_F(DnspodTest, TheUserAgentNamesTheVersionAndTheContactAddress) {
  AddTask("dnspod", kTokenID, kToken, {"www.example.com"});
  Pass();
  ASSERT_OK(config::SetDDNSConfigure({"ops@example.com"}));
  ForceNextPass(config::GetDDNSTaskList().front().TaskKey);
  Pass();
  std::lock_guard lock(fake_->mutex);
  ASSERT_EQ(3u, fake_->agents.size());
  const std::string agent = util::UserAgent();
  EXPECT_EQ(agent, fake_->agents[0]);
  EXPECT_EQ(agent + "(ops@example.com)", fake_->agents[2]);
}

TEST_F(DnspodTest, FailedLookupsCreateNothing) {
  ExpectFailedLookups("dnspod", kTokenID, "/Record.List",
                      {{400, "Bad Request", "返回状态码: 400"},
                       {200, R"({"status":{"code":"1"},"records":{"id":"1"}})", "解析json结果失败"}});
}

TEST_F(DnspodTest, AChangeRefusedWithAnotherCodeIsAFailure) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->changeCode = "7";
  }
  AddTask("dnspod", kTokenID, kToken, {"www.example.com"});
  const config::Domain d = Only(Pass());
  EXPECT_EQ("失败", d.UpdateStatus);
  EXPECT_EQ("Code: 7, Message: Domain is locked", d.Message);
}

// An address service for the IPv6 side of a dual-stack task.
class V6Service {
 public:
  V6Service() : server_([this](const ReceivedRequest&) {
      std::lock_guard lock(mutex_);
      return ServerReply{200, {}, address_ + "\n"};
    }) {}
  void Set(std::string a) {
    std::lock_guard lock(mutex_);
    address_ = std::move(a);
  }
  std::string URL() const { return server_.BaseURL() + "/"; }

 private:
  std::mutex mutex_;
  std::string address_ = "2001:db8::5";
  HttpsTestServer server_;
};

std::string makeDualStack(const std::string& key, const V6Service& v6) {
  config::DDNSTask t = config::GetDDNSTaskList().front();
  t.TaskType = config::kDualStackTaskType;
  t.IPv6GetType = "url";
  t.IPv6URL = std::vector<std::string>{v6.URL()};
  EXPECT_TRUE(config::UpdateTaskToDDNSTaskList(key, t).ok());
  return key;
}

TEST_F(DnspodTest, ADualStackTaskKeepsBothRecordsAndOneFamilyFailingLeavesTheOther) {
  V6Service v6;
  const std::string key = makeDualStack(AddTask("dnspod", kTokenID, kToken, {"home.example.com"}), v6);
  auto results = [] {
    const auto item = config::GetDDNSTaskList().front();
    return std::pair{item.DomainsInfo, item.IPv6DomainsInfo.value_or(config::Domains{})};
  };
  auto records = [this] {
    std::lock_guard lock(fake_->mutex);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : fake_->records) out.emplace_back(r.Type, r.Value);
    return out;
  };
  using Records = std::vector<std::pair<std::string, std::string>>;

  Pass();
  auto [a, aaaa] = results();
  EXPECT_EQ("成功", Only(a).UpdateStatus) << Only(a).Message;
  EXPECT_EQ("成功", Only(aaaa).UpdateStatus) << Only(aaaa).Message;
  EXPECT_EQ("203.0.113.7", a.IpAddr);
  EXPECT_EQ("2001:db8::5", aaaa.IpAddr);
  ASSERT_TRUE(aaaa.Task);
  EXPECT_EQ(config::kDualStackTaskType, aaaa.Task->TaskType);  // the task as stored, not the family's view
  EXPECT_EQ((Records{{"A", "203.0.113.7"}, {"AAAA", "2001:db8::5"}}), records());

  // Only the IPv6 address moves: only the AAAA record is asked about.
  v6.Set("2001:db8::6");
  Pass();
  std::tie(a, aaaa) = results();
  EXPECT_EQ("未改变", Only(a).UpdateStatus);
  EXPECT_EQ("成功", Only(aaaa).UpdateStatus);
  EXPECT_EQ(6u, fake_->Paths().size());  // 2 x (list, create), then list, modify
  EXPECT_EQ((Records{{"A", "203.0.113.7"}, {"AAAA", "2001:db8::6"}}), records());

  // The AAAA change refused: the A record goes on as before, and the next
  // pass asks again for the AAAA record alone.
  {
    std::lock_guard lock(fake_->mutex);
    fake_->failType = "AAAA";
  }
  v6.Set("2001:db8::7");
  Pass();
  std::tie(a, aaaa) = results();
  EXPECT_EQ("未改变", Only(a).UpdateStatus);
  EXPECT_EQ("失败", Only(aaaa).UpdateStatus);
  EXPECT_EQ("Code: 7, Message: Domain is locked", Only(aaaa).Message);
  Pass();
  EXPECT_EQ(10u, fake_->Paths().size());  // list, modify for the AAAA record in each pass
  {
    std::lock_guard lock(fake_->mutex);
    fake_->failType.clear();
  }
  // No IPv6 address at all, and a new IPv4 one: the A record is updated.
  v6.Set("no address today");
  SetAddress("203.0.113.8");
  Pass();
  std::tie(a, aaaa) = results();
  EXPECT_EQ("成功", Only(a).UpdateStatus);
  EXPECT_EQ("失败", Only(aaaa).UpdateStatus);
  EXPECT_EQ("未能获取IP地址", Only(aaaa).Message);
  EXPECT_EQ((Records{{"A", "203.0.113.8"}, {"AAAA", "2001:db8::6"}}), records());
  ForceNextPass(key);
  EXPECT_EQ("未改变", Only(Pass()).UpdateStatus);
}

TEST_F(DnspodTest, ARefusedLoginPausesBothFamiliesOfATask) {
  V6Service v6;
  makeDualStack(AddTask("dnspod", kTokenID, kToken, {"home.example.com"}), v6);
  {
    std::lock_guard lock(fake_->mutex);
    fake_->listCode = "-1";
  }
  Pass();
  Pass();
  EXPECT_EQ(std::vector<std::string>{"/Record.List"}, fake_->Paths());
  EXPECT_TRUE(config::GetDDNSTaskList().front().Hold);
}

// International accounts live at api.dnspod.com, whose lines have English
// names; the main site is a fake of its own that must hear nothing of them.
class DnspodIntlTest : public FakeProviderTest<FakeDnspod, &ProviderEndpoints::DnspodIntl> {
 protected:
  std::string Secret() const override { return kToken; }
  void SetUp() override {
    FakeProviderTest::SetUp();
    {
      std::lock_guard lock(fake_->mutex);
      fake_->intl = true;
    }
    ProviderEndpoints e;
    e.DnspodIntl = fake_->BaseURL();
    e.Dnspod = main_.BaseURL();
    SetProviderEndpointsForTest(e);
  }
  void TearDown() override {
    EXPECT_EQ(std::vector<std::string>{}, main_.findings.List());
    FakeProviderTest::TearDown();
  }
  std::string addIntlTask(std::vector<std::string> domains) {
    const std::string key = AddTask("dnspod", kTokenID, kToken, std::move(domains));
    config::DDNSTask t = config::GetDDNSTaskList().back();
    t.DNS.Endpoint = config::kDnspodInternational;
    EXPECT_TRUE(config::UpdateTaskToDDNSTaskList(key, t).ok());
    return key;
  }
  FakeDnspod main_;
};

TEST_F(DnspodIntlTest, CreatesOnTheDefaultLineAndKeepsTheLineOfEachRecord) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->records = {{"1", "example.com", "www", "A", "198.51.100.1", "600", "Default", "0"},
                      {"2", "example.com", "www", "A", "198.51.100.2", "600", "US", "3=0"}};
  }
  addIntlTask({"home.example.com", "www.example.com"});
  const config::Domains d = Pass();
  for (const auto& dom : d.IpDomains.value()) EXPECT_EQ("成功", dom.UpdateStatus) << dom.String() << dom.Message;
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Create", "/Record.List", "/Record.Modify",
                                      "/Record.Modify"}),
            fake_->Paths());
  EXPECT_EQ(std::vector<std::string>{}, main_.Paths());
  std::lock_guard lock(fake_->mutex);
  ASSERT_EQ(3u, fake_->records.size());
  EXPECT_EQ("default", fake_->records[2].Line);
  EXPECT_EQ("203.0.113.7", fake_->records[2].Value);
  for (int i : {0, 1}) EXPECT_EQ("203.0.113.7", fake_->records[i].Value) << i;
  EXPECT_EQ("3=0", fake_->records[1].LineID);  // still on its own line
}

TEST_F(DnspodIntlTest, AMainSiteTaskBesideItStaysOnTheMainSite) {
  addIntlTask({"home.example.com"});
  AddTask("dnspod", kTokenID, kToken, {"home.example.org"});
  runOnce();
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Create"}), fake_->Paths());
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.Create"}), main_.Paths());
  for (const auto& t : config::GetDDNSTaskList()) EXPECT_EQ("成功", Only(t.DomainsInfo).UpdateStatus) << t.DNS.Endpoint;
  std::lock_guard lock(main_.mutex);
  EXPECT_EQ("默认", main_.records.at(0).Line);
}

}  // namespace
}  // namespace tarnwick::ddns
