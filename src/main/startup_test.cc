#include "main/startup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/format.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"
#include "rule/rule_list.h"
#include "rule/testing/scoped_rule_list.h"

namespace tarnwick::main {
namespace {

namespace fs = std::filesystem;

class LoadRuleFromConfigFileTest : public tarnwick::testing::ScratchRulesTest {
 protected:
  LoadRuleFromConfigFileTest() : ScratchRulesTest("startup") {}
  void SetUp() override {
    ScratchRulesTest::SetUp();
    core::SetupLogPipeline();
    core::WebLogsResetForTest();
  }
  std::string logText() const {
    std::string out;
    for (const auto& l : core::WebLogsSince(0)) out += l.Log;
    return out;
  }
  std::vector<std::string> fileRuleStrings() const {
    std::ifstream in(path_);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto c = config::ParseProgramConfigure(text);
    EXPECT_OK(c);
    std::vector<std::string> out;
    if (c.ok() && c->RelayRuleList) {
      for (const auto& e : *c->RelayRuleList) out.push_back(e.Name + "|" + e.Configurestr);
    }
    return out;
  }
};

TEST_F(LoadRuleFromConfigFileTest, ARefusedEntryIsLoggedAndStaysInTheFile) {
  std::ofstream(path_) << R"({"RelayRuleList": [
    {"Name": "one", "Configurestr": "tcp@127.0.0.1:1to127.0.0.1:2", "Enable": false},
    {"Name": "nas", "Configurestr": "tcp@:80tonas.lan:80", "Enable": true},
    {"Name": "two", "Configurestr": "tcp@127.0.0.1:3to127.0.0.1:4", "Enable": false}
  ]})";
  ASSERT_OK(config::Read(path_));
  LoadRuleFromConfigFile();

  EXPECT_NE(std::string::npos,
            logText().find("skipped rule tcp@:80tonas.lan:80: "
                           "参数中目标地址部分参数[nas.lan:80]格式有误"))
      << logText();
  const auto listed = rule::GetRelayRuleList().Rules;
  ASSERT_EQ(2u, listed.size());

  // The next rule change rewrites the file: the refused entry keeps its place.
  ASSERT_OK(rule::DisableRelayRuleByKey(listed[0].MainConfigure));
  EXPECT_EQ((std::vector<std::string>{"one|tcp@127.0.0.1:1to127.0.0.1:2", "nas|tcp@:80tonas.lan:80",
                                      "two|tcp@127.0.0.1:3to127.0.0.1:4"}),
            fileRuleStrings());
}

TEST(StartupAdminWeb, AServerThatCannotListenLogsWaitsAndExits1) {
  // The threadsafe style re-executes the test program, which qemu-user cannot
  // do without binfmt_misc; under the emulator the child is a plain fork.
  GTEST_FLAG_SET(death_test_style, std::getenv("TARNWICK_EMULATOR") ? "fast" : "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // the log line goes to standard output
        core::SetLogToStdout(true);
        EndAfterAdminWebFailure(core::Error(EADDRINUSE, "listen tcp 127.0.0.1:1: bind: address already in use"),
                                std::chrono::milliseconds(10));
      },
      ::testing::ExitedWithCode(1), "ListenAndServe error:listen tcp 127.0.0.1:1: bind: address already in use");
}

TEST(StartupAdminWeb, APortOutOfRangeStartsNothing) {
  for (const int64_t port : {0, -1, 65536}) {
    const core::Status st = RunAdminWeb(port);
    ASSERT_FALSE(st.ok()) << port;
    EXPECT_EQ(core::Sprintf("后端管理监听端口[%d]超出范围", port), st.error().Message());
  }
}

}  // namespace
}  // namespace tarnwick::main
