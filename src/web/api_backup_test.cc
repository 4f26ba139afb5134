#include "web/api_backup.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/password.h"
#include "config/store.h"
#include "web/api_test_fixture.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::web {
namespace {

using testing_api::ApiOverHttpTest;

config::DDNSTask task(std::string key, std::string provider, std::string id, std::string secret) {
  config::DDNSTask t;
  t.TaskName = "task-" + key;
  t.TaskKey = std::move(key);
  t.Domains = std::vector<std::string>{"a.example.com"};
  t.DNS = {std::move(provider), std::move(id), std::move(secret), ""};
  return t;
}

class BackupApi : public ApiOverHttpTest {
 protected:
  void SetUp() override {
    ApiOverHttpTest::SetUp();
    {
      auto w = config::LockConfigureForWrite();
      w->WhiteListConfigure.BaseConfigure.BasicAccount = "guest";
      w->WhiteListConfigure.BaseConfigure.BasicPassword = config::HashPassword("basic-pw");
      w->DDNSTaskList = std::vector<config::DDNSTask>{task("k1", "alidns", "id1", "dns-secret"),
                                                      task("k2", "callback", "https://cb", "ip=#{ip}")};
    }
    token_ = LoginToken();
  }
  testing::HttpResult get(const std::string& target) {
    return server_->Fetch("GET", target, {{"Authorization", token_}});
  }
  testing::HttpResult post(const std::string& target, const std::string& body) {
    return server_->Fetch("POST", target, {{"Authorization", token_}}, body);
  }
  std::string token_;
};

TEST_F(BackupApi, BackupIsTheFileTextWithSecretsOnlyWhenAsked) {
  const config::ProgramConfigure stored = config::GetProgramConfigure();

  const auto plain = get("/api/backup");
  ASSERT_EQ(200, plain.status);
  EXPECT_EQ("omitted", plain.Header("X-Backup-Secrets"));
  EXPECT_TRUE(plain.Header("Content-Disposition").starts_with("attachment; filename=\"tarnwick-"));
  EXPECT_TRUE(plain.Header("Content-Disposition").ends_with("-no-secrets.json\""));
  auto blanked = config::ParseProgramConfigure(plain.body);
  ASSERT_OK(blanked) << plain.body;
  EXPECT_EQ("", blanked->BaseConfigure.AdminPassword);
  EXPECT_EQ("guest", blanked->WhiteListConfigure.BaseConfigure.BasicAccount);
  EXPECT_EQ("", blanked->WhiteListConfigure.BaseConfigure.BasicPassword);
  EXPECT_EQ("", (*blanked->DDNSTaskList)[0].DNS.Secret);
  EXPECT_EQ("ip=#{ip}", (*blanked->DDNSTaskList)[1].DNS.Secret);  // a body template, not a secret
  EXPECT_EQ(std::string::npos, plain.body.find("pbkdf2"));

  const auto full = get("/api/backup?secrets=1");
  ASSERT_EQ(200, full.status);
  EXPECT_EQ("included", full.Header("X-Backup-Secrets"));
  EXPECT_TRUE(full.Header("Content-Disposition").ends_with("-with-secrets.json\""));
  EXPECT_EQ(config::ProgramConfigureFileText(stored), full.body);  // as the file is written
}

TEST_F(BackupApi, BothRoutesNeedTheToken) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/backup?secrets=1"}, {"POST", "/api/restore"}}) {
    const auto r = server_->Fetch(method, path, {}, "{}");
    EXPECT_EQ(R"({"msg":"登录失效","ret":-1})", r.body) << path;
  }
}

// The secrets a backup without them left empty come from the stored
// configuration only for the same account or task.
TEST_F(BackupApi, MergeKeepsStoredSecretsOfTheSameAccountOrTask) {
  const config::ProgramConfigure stored = config::GetProgramConfigure();
  config::ProgramConfigure blank = stored;
  blank.BaseConfigure.AdminPassword.clear();
  blank.WhiteListConfigure.BaseConfigure.BasicPassword.clear();
  (*blank.DDNSTaskList)[0].DNS.Secret.clear();

  auto same = MergeStoredSecrets(config::ProgramConfigureFileText(blank));
  ASSERT_TRUE(same.problems.empty()) << same.problems[0];
  EXPECT_EQ(config::ProgramConfigureFileText(stored), same.text);

  struct Case {
    const char* what;
    void (*change)(config::ProgramConfigure&);
    const char* problemStart;
  };
  const Case cases[] = {
      {"other admin account", [](config::ProgramConfigure& c) { c.BaseConfigure.AdminAccount = "root"; },
       "BaseConfigure.AdminPassword: "},
      {"other Basic account",
       [](config::ProgramConfigure& c) { c.WhiteListConfigure.BaseConfigure.BasicAccount = "other"; },
       "WhiteListConfigure.BaseConfigure.BasicPassword: "},
      {"same task, other ID", [](config::ProgramConfigure& c) { (*c.DDNSTaskList)[0].DNS.ID = "id2"; },
       "DDNSTaskList[0] (\"task-k1\"): "},
      {"same task, other provider",
       [](config::ProgramConfigure& c) { (*c.DDNSTaskList)[0].DNS.Name = "dnspod"; },
       "DDNSTaskList[0] (\"task-k1\"): "},
      {"unknown task", [](config::ProgramConfigure& c) { (*c.DDNSTaskList)[0].TaskKey = "k9"; },
       "DDNSTaskList[0] (\"task-k1\"): "},
  };
  for (const Case& c : cases) {
    config::ProgramConfigure changed = blank;
    c.change(changed);
    const auto m = MergeStoredSecrets(config::ProgramConfigureFileText(changed));
    ASSERT_EQ(1u, m.problems.size()) << c.what;
    EXPECT_TRUE(m.problems[0].starts_with(c.problemStart)) << c.what << ": " << m.problems[0];
    EXPECT_EQ(config::ProgramConfigureFileText(*config::ParseProgramConfigure(m.text)), m.text) << c.what;
  }

  // Text that does not parse goes on as it is, for the applier to locate.
  EXPECT_EQ("{\"BaseConfigure\": 5}", MergeStoredSecrets("{\"BaseConfigure\": 5}").text);
}

TEST_F(BackupApi, RestoreChecksThenAppliesAndEndsTheLoginWhenThePasswordChanges) {
  std::vector<std::string> checked, applied;
  std::vector<std::string> checkProblems, applyProblems;
  SetConfigureApplier({[&](const std::string& text) {
                         checked.push_back(text);
                         return checkProblems;
                       },
                       [&](const std::string& text) {
                         applied.push_back(text);
                         ConfigureApplyOutcome out;
                         out.problems = applyProblems;
                         if (applyProblems.empty()) {
                           auto c = config::ParseProgramConfigure(text);
                           config::LockConfigureForWrite()->BaseConfigure = c->BaseConfigure;
                           out.summary = "applied";
                         }
                         return out;
                       }});

  // A backup without secrets restores the stored password: the login stays.
  const std::string plain = get("/api/backup").body;
  auto r = post("/api/restore", plain);
  EXPECT_EQ(R"({"msg":"applied","relogin":false,"ret":0})", r.body);
  ASSERT_EQ(1u, applied.size());
  EXPECT_EQ(config::ProgramConfigureFileText(config::GetProgramConfigure()), applied[0]);
  EXPECT_EQ(applied, checked);
  EXPECT_EQ(R"({"ret":0})", get("/api/test").body);

  // Every problem in one reply, the secrets' first; nothing is applied.
  auto other = config::ParseProgramConfigure(plain);
  other->BaseConfigure.AdminAccount = "root";
  checkProblems = {"RelayRuleList[0] (\"x\"): bad"};
  r = post("/api/restore", config::ProgramConfigureFileText(*other));
  auto v = *core::jsonrec::Parse(r.body);
  EXPECT_EQ(1, v.at("ret").as_int64());
  EXPECT_EQ("恢复配置失败,未作任何改变", v.at("msg").as_string());
  ASSERT_EQ(2u, v.at("problems").as_array().size()) << r.body;
  EXPECT_TRUE(v.at("problems").at(0).as_string().starts_with("BaseConfigure.AdminPassword: "));
  EXPECT_EQ("RelayRuleList[0] (\"x\"): bad", v.at("problems").at(1).as_string());
  EXPECT_EQ(1u, applied.size());
  checkProblems.clear();

  // What the application itself refuses is passed on the same way.
  applyProblems = {"写入配置文件出错:full"};
  r = post("/api/restore", plain);
  EXPECT_EQ(R"({"msg":"恢复配置失败,未作任何改变","problems":["写入配置文件出错:full"],"ret":1})", r.body);
  applyProblems.clear();

  // A new password in the file ends every login.
  other->BaseConfigure.AdminAccount = "admin";
  other->BaseConfigure.AdminPassword = "new-pw";
  r = post("/api/restore", config::ProgramConfigureFileText(*other));
  EXPECT_EQ(R"({"msg":"applied;管理账号或密码已改变,请重新登录","relogin":true,"ret":0})", r.body);
  EXPECT_EQ(R"({"msg":"登录失效","ret":-1})", get("/api/test").body);

  SetConfigureApplier({});
}

TEST_F(BackupApi, RestoreWithoutAnApplierOrABodyChangesNothing) {
  SetConfigureApplier({});
  EXPECT_EQ(R"({"msg":"恢复配置功能不可用","ret":1})", post("/api/restore", "{}").body);
  bool called = false;
  auto mark = [&](const std::string&) {
    called = true;
    return std::vector<std::string>{};
  };
  SetConfigureApplier({mark, [&](const std::string& t) {
                         mark(t);
                         return ConfigureApplyOutcome{};
                       }});
  const auto r = post("/api/restore", " \n");
  EXPECT_EQ(400, r.status);
  EXPECT_EQ(R"({"msg":"恢复配置失败,上传的配置文件为空","ret":1})", r.body);
  EXPECT_FALSE(called);
  SetConfigureApplier({});
}

TEST(FileStamp, SortsByTimeInTheLocalZone) {
  EXPECT_EQ("19700101-080000", FileStamp(0));
  EXPECT_EQ("20270102-193000", FileStamp(1798889400));
}

}  // namespace
}  // namespace tarnwick::web
