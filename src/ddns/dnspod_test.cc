// Dnspod against a loopback fake that checks every request as Dnspod's API
// does: a form POST with a User-Agent, the login token, the common fields.

#include "ddns/provider_test_fixture.h"

namespace tarnwick::ddns {
namespace {

using namespace testing;

constexpr const char* kTokenID = "13490";
constexpr const char* kToken = "6b5976c68aba5b14a0558b77c17c3932";

class FakeDnspod {
 public:
  struct Record {
    std::string ID, Domain, Sub, Type, Value, TTL;
  };

  FakeDnspod() : server_([this](const ReceivedRequest& r) { return handle(r); }) {}
  std::string BaseURL() const { return server_.BaseURL(); }

  std::mutex mutex;  // guards everything below
  std::vector<Record> records;
  std::vector<std::string> paths;
  std::string listCode;  // when set, the lookup answers this code without records
  std::string changeCode = "1";
  int listStatus = 200;  // with listBody, replaces the lookup's answer
  std::string listBody;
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

  ServerReply handle(const ReceivedRequest& r) {
    std::lock_guard lock(mutex);
    paths.push_back(r.Path());
    findings.Expect(r.Method == "POST", "method " + r.Method);
    findings.Expect(r.Header("Content-Type") == "application/x-www-form-urlencoded", "content type");
    findings.Expect(r.Header("User-Agent").rfind("tarnwick/", 0) == 0, "user agent " + r.Header("User-Agent"));
    auto f = FormMap(r.Body);
    findings.Expect(f["login_token"] == std::string(kTokenID) + "," + kToken, "login_token " + f["login_token"]);
    findings.Expect(f["format"] == "json", "format");
    if (r.Path() == "/Record.List") {
      if (!listBody.empty()) return JsonReply(listStatus, listBody);
      if (!listCode.empty()) return status(listCode, listCode == "-1" ? "Login fail, please check login info" : "x");
      std::string list;
      for (const Record& rec : records) {
        if (rec.Domain != f["domain"] || rec.Sub != f["sub_domain"] || rec.Type != f["record_type"]) continue;
        if (!list.empty()) list += ",";
        list += R"({"id":")" + rec.ID + R"(","name":")" + rec.Sub + R"(","line":"默认","type":")" + rec.Type +
                R"(","ttl":")" + rec.TTL + R"(","value":")" + rec.Value + R"(","enabled":"1"})";
      }
      if (list.empty()) return status("10", "No records");
      return status("1", "Action completed successful", R"(,"records":[)" + list + "]");
    }
    findings.Expect(f["record_line"] == "默认", "record_line " + f["record_line"]);
    if (changeCode != "1") return status(changeCode, "Domain is locked");
    if (r.Path() == "/Record.Create") {
      records.push_back({std::to_string(100 + records.size()), f["domain"], f["sub_domain"], f["record_type"],
                         f["value"], f["ttl"]});
      return status("1", "Action completed successful");
    }
    if (r.Path() == "/Record.Modify") {
      for (Record& rec : records) {
        if (rec.ID != f["record_id"]) continue;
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

TEST_F(DnspodTest, ARefusedLoginCreatesNothingAndBacksOff) {
  {
    std::lock_guard lock(fake_->mutex);
    fake_->listCode = "-1";
  }
  AddTask("dnspod", kTokenID, kToken, {"example.com"});
  config::Domain d = Only(Pass());
  EXPECT_EQ("失败", d.UpdateStatus);
  EXPECT_EQ("Code: -1, Message: Login fail, please check login info", d.Message);
  d = Only(Pass());  // retried at once after the first failure
  EXPECT_EQ((std::vector<std::string>{"/Record.List", "/Record.List"}), fake_->Paths());
  d = Only(Pass());  // then it waits a minute
  EXPECT_EQ(2u, fake_->Paths().size());
  EXPECT_EQ("失败", d.UpdateStatus);
  EXPECT_EQ(0u, d.Message.find("Code: -1, Message: Login fail, please check login info (下次重试时间: ")) << d.Message;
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

}  // namespace
}  // namespace tarnwick::ddns
