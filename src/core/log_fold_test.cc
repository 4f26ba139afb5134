#include "core/log_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"

namespace tarnwick::core {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

std::vector<std::string> lines() {
  std::vector<std::string> out;
  for (const auto& l : WebLogsSince(0)) out.push_back(l.Log.substr(20));
  return out;
}

class LogFoldTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLogToStdout(false);
    SetupLogPipeline();
    WebLogsResetForTest();
  }
  void TearDown() override { SetLogToStdout(true); }
};

TEST_F(LogFoldTest, RepeatsWithinAnIntervalBecomeOneCountedLine) {
  LogFold fold(std::chrono::seconds(10));
  EXPECT_TRUE(fold.LogAt("accept failed", 0));
  for (int i = 1; i <= 200; ++i) EXPECT_FALSE(fold.LogAt("accept failed", i * kSecond / 100));
  EXPECT_EQ(200, fold.Pending());
  EXPECT_EQ(std::vector<std::string>{"accept failed"}, lines());

  // The next interval reports the count first, then logs its own first line.
  EXPECT_TRUE(fold.LogAt("accept failed", 12 * kSecond));
  EXPECT_EQ((std::vector<std::string>{"accept failed",
                                      "accept failed [repeated 200 times in 10s]",
                                      "accept failed"}),
            lines());
  EXPECT_EQ(0, fold.Pending());
}

TEST_F(LogFoldTest, FlushReportsWhatIsPendingOnce) {
  LogFold fold(std::chrono::seconds(5));
  fold.LogAt("refused", 0);
  fold.LogAt("refused", 1);
  fold.Flush();
  fold.Flush();
  EXPECT_EQ((std::vector<std::string>{"refused", "refused [repeated 1 times in 5s]"}), lines());
  // A quiet interval: nothing pending, the next line logs at once.
  EXPECT_TRUE(fold.LogAt("refused", 20 * kSecond));
  EXPECT_EQ(3u, lines().size());
}

}  // namespace
}  // namespace tarnwick::core
