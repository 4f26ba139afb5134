#include "main/reload.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "config/store.h"
#include "core/format.h"
#include "rule/rule_list.h"
#include "web/api_backup.h"
#include "web/api_test_fixture.h"
#include "core/testing/assert_ok.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::FreePorts;
using tarnwick::testing::TcpListening;

// The real admin server with the restore applied as start-up installs it.
class RestoreApply : public web::testing_api::ApiOverHttpTest {
 protected:
  void SetUp() override {
    ApiOverHttpTest::SetUp();
    web::SetConfigureApplier(RestoreApplier());
    token_ = LoginToken();
  }
  void TearDown() override {
    web::SetConfigureApplier({});
    ApiOverHttpTest::TearDown();
  }
  boost::json::value restore(const std::string& text) {
    const auto r = server_->Fetch("POST", "/api/restore", {{"Authorization", token_}}, text);
    auto v = core::jsonrec::Parse(r.body);
    EXPECT_OK(v) << r.body;
    return v.ok() ? *v : boost::json::value();
  }
  // The current settings with one enabled rule listening on `port`.
  std::string withRule(int port, int ddnsTasks = 0) {
    config::ProgramConfigure c = config::GetProgramConfigure();
    c.RelayRuleList = std::vector<config::ConfigureRelayRule>{
        {"r", core::Sprintf("tcp@127.0.0.1:%dto127.0.0.1:9", port), true, {}}};
    c.DDNSTaskList.reset();
    if (ddnsTasks) {
      config::DDNSTask t;
      t.TaskName = "t";
      t.TaskKey = "key1";
      t.Domains = std::vector<std::string>{"a.example.com"};
      t.DNS = {"alidns", "id", "dns-secret", ""};
      c.DDNSTaskList = std::vector<config::DDNSTask>{t};
    }
    return config::ProgramConfigureFileText(c);
  }
  std::vector<fs::path> keptCopies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("tarnwick.json.bak-")) out.push_back(e.path());
    }
    return out;
  }
  static std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string token_;
};

TEST_F(RestoreApply, AFileWithProblemsIsRefusedWholeWithEveryProblem) {
  const int port = FreePorts(1)[0];
  ASSERT_EQ(0, restore(withRule(port)).at("ret").as_int64());
  ASSERT_TRUE(TcpListening(port));
  const std::string file = FileText();
  const size_t copies = keptCopies().size();

  auto c = *config::ParseProgramConfigure(withRule(FreePorts(1)[0], 1));
  c.BaseConfigure.AdminWebListenPort = 70000;
  c.RelayRuleList->push_back({"bad", "tcp@:abcto127.0.0.1:9", true, {}});
  (*c.DDNSTaskList)[0].Domains.reset();
  const auto r = restore(config::ProgramConfigureFileText(c));
  EXPECT_EQ(1, r.at("ret").as_int64());
  ASSERT_TRUE(r.at("problems").is_array());
  const auto& problems = r.at("problems").as_array();
  ASSERT_EQ(3u, problems.size()) << r;
  EXPECT_TRUE(problems[0].as_string().starts_with("BaseConfigure.AdminWebListenPort: ")) << r;
  EXPECT_TRUE(problems[1].as_string().starts_with("RelayRuleList[1] (\"tcp@:abcto127.0.0.1:9\"): ")) << r;
  EXPECT_TRUE(problems[2].as_string().starts_with("DDNSTaskList[0] (\"t\"): ")) << r;

  const auto unparsable = restore(R"({"BaseConfigure": {"AdminWebListenPort": "80"}})");
  EXPECT_EQ(1, unparsable.at("ret").as_int64());
  EXPECT_EQ(1u, unparsable.at("problems").as_array().size()) << unparsable;

  EXPECT_EQ(file, FileText());
  EXPECT_EQ(copies, keptCopies().size());
  EXPECT_TRUE(TcpListening(port));
  EXPECT_EQ(1u, rule::GetRelayRuleList().Rules.size());
}

// The list API refuses addresses no client could match; a restore, which
// comes through the API too, refuses them as well.
TEST_F(RestoreApply, ListEntriesTheListApiRefusesAreRefused) {
  const std::string file = FileText();
  auto c = config::GetProgramConfigure();
  c.WhiteListConfigure.WhiteList = std::vector<config::WhiteListItem>{
      {"10.0.0.1", "2099-01-01 00:00:00", "kept"}, {"not-an-ip", "2099-01-01 00:00:00", ""}};
  c.BlackListConfigure.BlackList =
      std::vector<config::BlackListItem>{{"2001:DB8::1", "2099-01-01 00:00:00", ""}};
  const auto r = restore(config::ProgramConfigureFileText(c));
  EXPECT_EQ(1, r.at("ret").as_int64()) << r;
  const auto& problems = r.at("problems").as_array();
  ASSERT_EQ(2u, problems.size()) << r;
  EXPECT_EQ(R"(WhiteListConfigure.WhiteList[1] ("not-an-ip"): IP格式不正确: not-an-ip)", problems[0].as_string());
  EXPECT_EQ(R"(BlackListConfigure.BlackList[0] ("2001:DB8::1"): IP请写成 2001:db8::1)", problems[1].as_string());
  EXPECT_EQ(file, FileText());
}

TEST_F(RestoreApply, ARestoreReplacesTheRulesAndKeepsThePreviousFileBesideIt) {
  const auto ports = FreePorts(2);
  ASSERT_EQ(0, restore(withRule(ports[0], 1)).at("ret").as_int64());
  ASSERT_TRUE(TcpListening(ports[0]));
  const std::string backup = server_->Fetch("GET", "/api/backup", {{"Authorization", token_}}).body;
  const std::string full =
      server_->Fetch("GET", "/api/backup?secrets=1", {{"Authorization", token_}}).body;
  const std::string before = FileText();

  auto c = *config::ParseProgramConfigure(withRule(ports[1]));
  c.BaseConfigure.GlobalMaxConnections = 0;  // in the file as given, the fallback in memory
  c.BaseConfigure.ProxyCountLimit = 77;
  const std::string changed = config::ProgramConfigureFileText(c);
  const auto r = restore(changed);
  ASSERT_EQ(0, r.at("ret").as_int64()) << r;
  EXPECT_FALSE(r.at("relogin").as_bool());
  EXPECT_TRUE(TcpListening(ports[1]));
  EXPECT_FALSE(TcpListening(ports[0]));
  EXPECT_EQ(changed, FileText());
  EXPECT_EQ(10240, config::GetBaseConfigure().GlobalMaxConnections);
  // The relay engine's limits follow, fallbacks included.
  EXPECT_EQ(10240, base::globalMaxConnections.load());
  EXPECT_EQ(77, base::globalProxyCountLimit.load());
  base::globalProxyCountLimit = base::kDefaultGlobalProxyCountLimit;
  EXPECT_EQ(std::nullopt, config::GetProgramConfigure().DDNSTaskList);

  // The file before this restore is kept, owner-only.
  std::vector<fs::path> copies = keptCopies();
  ASSERT_FALSE(copies.empty());
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(before, readAll(copies.back()));
  struct stat st{};
  ASSERT_EQ(0, ::stat(copies.back().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos, r.at("msg").as_string().find(copies.back().string())) << r;

  // The task is gone, and its secret with it: only the backup with secrets
  // can bring it back.
  const auto noSecret = restore(backup);
  EXPECT_EQ(1, noSecret.at("ret").as_int64());
  EXPECT_TRUE(noSecret.at("problems").as_array()[0].as_string().starts_with("DDNSTaskList[0]")) << noSecret;
  ASSERT_EQ(0, restore(full).at("ret").as_int64());
  EXPECT_EQ("dns-secret", (*config::GetProgramConfigure().DDNSTaskList)[0].DNS.Secret);
  EXPECT_TRUE(TcpListening(ports[0]));
  EXPECT_FALSE(TcpListening(ports[1]));
  EXPECT_EQ(before, FileText());
  EXPECT_EQ(1u, rule::GetRelayRuleList().Rules.size());
}

// A command-line rule is never the restore's: it keeps running, also when
// the file names the same rule switched off.
TEST_F(RestoreApply, ACommandLineRuleStaysAsItRuns) {
  const int port = FreePorts(1)[0];
  auto cmd = rule::GetRelayRulesFromCMD({core::Sprintf("tcp@127.0.0.1:%dto127.0.0.1:9", port)}, {});
  ASSERT_OK(cmd);
  rule::AddRuleToGlobalRuleList(false, *cmd);
  rule::EnableAllRelayRule();
  ASSERT_TRUE(TcpListening(port));

  auto c = *config::ParseProgramConfigure(withRule(port));
  (*c.RelayRuleList)[0].Enable = false;
  const auto r = restore(config::ProgramConfigureFileText(c));
  ASSERT_EQ(0, r.at("ret").as_int64()) << r;
  EXPECT_NE(std::string::npos, r.at("msg").as_string().find("与命令行规则重复未载入[")) << r;
  EXPECT_TRUE(TcpListening(port));
  const auto listing = rule::GetRelayRuleList();
  ASSERT_EQ(1u, listing.Rules.size());
  EXPECT_EQ(rule::kFromCmd, listing.Rules[0].From);
  EXPECT_TRUE(listing.Rules[0].IsEnable);
}

}  // namespace
}  // namespace tarnwick::main
