#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/local_time.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"

namespace tarnwick::core {
namespace {

int64_t fixedClock() { return int64_t{1658104200} * 1'000'000'000;  /* 2022-07-18 00:30:00 UTC */ }

class LogPipeline : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "America/New_York", 1);  // the process zone must not matter
    SetupLogPipeline();
    WebLogsResetForTest();
  }
  void TearDown() override {
    SetClockForTest(nullptr);
    SetLogToStdout(true);
  }
};

TEST_F(LogPipeline, LinesCarryUtcPlus8OnStdoutAndInMemory) {
  SetClockForTest(&fixedClock);
  // Capture stdout through a pipe.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  Logf("hello");
  Logf("two\nlines\n");
  dup2(saved, STDOUT_FILENO);
  close(fds[1]);
  char buf[256] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  close(saved);
  ASSERT_GT(n, 0);
  EXPECT_EQ("2022/07/18 08:30:00 hello\n2022/07/18 08:30:00 two\nlines\n", std::string(buf, n));

  const auto entries = WebLogsSince(0);
  ASSERT_EQ(2u, entries.size());
  EXPECT_EQ("2022-07-18 08:30:00 hello", entries[0].Log);
  EXPECT_EQ("2022-07-18 08:30:00 two\nlines", entries[1].Log);
  // Same nanosecond: n and n+1.
  EXPECT_EQ(fixedClock(), entries[0].Timestamp);
  EXPECT_EQ(fixedClock() + 1, entries[1].Timestamp);
  EXPECT_EQ(1u, WebLogsSince(entries[0].Timestamp).size());
}

TEST_F(LogPipeline, KeepsTheNewest100) {
  SetLogToStdout(false);
  for (int i = 0; i < 150; ++i) Logf("line %d", i);
  const auto entries = WebLogsSince(0);
  ASSERT_EQ(100u, entries.size());
  EXPECT_NE(std::string::npos, entries.front().Log.find(" line 50"));
  EXPECT_NE(std::string::npos, entries.back().Log.find(" line 149"));
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].Timestamp, entries[i].Timestamp);
}

TEST(LocalTime, TextsAndParsing) {
  EXPECT_EQ("2022-07-18 08:30:00", LocalTimeText(1658104200));
  EXPECT_EQ("2022/07/18 08:30:00 ", LogTimePrefix(1658104200));
  EXPECT_EQ("1970-01-01 08:00:00", LocalTimeText(0));
  EXPECT_EQ("2024-02-29 23:59:59", LocalTimeText(1709222399));
  auto t = ParseLocalTimeText("2022-07-18 08:30:00");
  ASSERT_OK(t);
  EXPECT_EQ(1658104200, *t);
  EXPECT_FALSE(ParseLocalTimeText("2022-07-18").ok());
  for (const char* bad : {"2022-13-18 08:30:00", "2022-02-29 08:30:00", "+022-07-18 08:30:00",
                          "2022-07-18 24:00:00", "2022-07-18T08:30:00", "2022-07-18 08:30:00 "}) {
    EXPECT_FALSE(ParseLocalTimeText(bad).ok()) << bad;
  }
  EXPECT_OK(ParseLocalTimeText("2024-02-29 08:30:00"));
  EXPECT_OK(ParseLocalTimeText("9999-12-31 23:59:59"));
}

}  // namespace
}  // namespace tarnwick::core
