#include "main/options.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::main {
namespace {

TEST(Options, DefaultsWithoutArguments) {
  const auto r = ParseOptions({});
  ASSERT_EQ(ParseOutcome::kRun, r.outcome);
  EXPECT_EQ(16601, r.options.p);
  EXPECT_EQ(-1, r.options.pcl);
  EXPECT_EQ(-1, r.options.gpmc);
  EXPECT_EQ(1500, r.options.ups);
  EXPECT_EQ(256, r.options.smc);
  EXPECT_TRUE(r.options.upm);
  EXPECT_FALSE(r.options.udpshort);
  EXPECT_EQ("", r.options.c);
  EXPECT_TRUE(r.options.rules.empty());
}

TEST(Options, SyntaxForms) {
  const auto r = ParseOptions({"-p", "8080", "--pcl=5", "-upm=false", "--udpshort", "-c",
                               "conf.json", "-gpmc=0x10", "tcp@:1to2", "-smc", "9"});
  ASSERT_EQ(ParseOutcome::kRun, r.outcome) << r.error;
  EXPECT_EQ(8080, r.options.p);
  EXPECT_EQ(5, r.options.pcl);
  EXPECT_EQ(16, r.options.gpmc);
  EXPECT_FALSE(r.options.upm);
  EXPECT_TRUE(r.options.udpshort);
  EXPECT_EQ("conf.json", r.options.c);
  EXPECT_EQ(256, r.options.smc) << "options after the first rule string are rule strings";
  EXPECT_EQ((std::vector<std::string>{"tcp@:1to2", "-smc", "9"}), r.options.rules);
}

TEST(Options, IntegersAtTheEdgesOfTheirType) {
  const auto r = ParseOptions({"-p", "2147483647", "-ups=-2147483648", "-pcl",
                               "9223372036854775807", "-gpmc", "-9223372036854775808"});
  ASSERT_EQ(ParseOutcome::kRun, r.outcome) << r.error;
  EXPECT_EQ(2147483647, r.options.p);
  EXPECT_EQ(-2147483648LL, r.options.ups);
  EXPECT_EQ(INT64_MAX, r.options.pcl);
  EXPECT_EQ(INT64_MIN, r.options.gpmc);
  // Fits the type but is no port: refused where the admin server listens.
  EXPECT_EQ(70000, ParseOptions({"-p", "70000"}).options.p);
}

TEST(Options, BareBooleanDoesNotTakeTheNextArgument) {
  const auto r = ParseOptions({"-upm", "false"});
  ASSERT_EQ(ParseOutcome::kRun, r.outcome);
  EXPECT_TRUE(r.options.upm);
  EXPECT_EQ(std::vector<std::string>{"false"}, r.options.rules);
}

TEST(Options, UsageErrorsAndHelp) {
  struct Case { std::vector<std::string> args; ParseOutcome outcome; const char* error; };
  const Case cases[] = {
      {{"-x"}, ParseOutcome::kUsageError, "flag provided but not defined: -x"},
      {{"-p", "abc"}, ParseOutcome::kUsageError, "invalid value \"abc\" for flag -p: parse error"},
      {{"-p"}, ParseOutcome::kUsageError, "flag needs an argument: -p"},
      {{"-upm=maybe"}, ParseOutcome::kUsageError,
       "invalid boolean value \"maybe\" for -upm: parse error"},
      // A value that does not fit the option's type is refused, never wrapped
      // (2^32 + 16601 would otherwise start the admin server on 16601).
      {{"-p", "4294983897"}, ParseOutcome::kUsageError,
       "invalid value \"4294983897\" for flag -p: value out of range"},
      {{"-p=2147483648"}, ParseOutcome::kUsageError,
       "invalid value \"2147483648\" for flag -p: value out of range"},
      {{"-ups", "-2147483649"}, ParseOutcome::kUsageError,
       "invalid value \"-2147483649\" for flag -ups: value out of range"},
      {{"-ups", "0x100000000"}, ParseOutcome::kUsageError,
       "invalid value \"0x100000000\" for flag -ups: value out of range"},
      {{"-pcl", "9223372036854775808"}, ParseOutcome::kUsageError,
       "invalid value \"9223372036854775808\" for flag -pcl: value out of range"},
      {{"-smc", "99999999999999999999"}, ParseOutcome::kUsageError,
       "invalid value \"99999999999999999999\" for flag -smc: value out of range"},
      {{"-gpmc", "-9223372036854775809"}, ParseOutcome::kUsageError,
       "invalid value \"-9223372036854775809\" for flag -gpmc: value out of range"},
      {{"-p", "99999999999999999999x"}, ParseOutcome::kUsageError,
       "invalid value \"99999999999999999999x\" for flag -p: parse error"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    const auto r = ParseOptions(c.args);
    EXPECT_EQ(c.outcome, r.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(c.error, r.error) << ::testing::PrintToString(c.args);
  }
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string u = UsageText("tarnwick");
  for (const char* line : {"  -p int\n    \thttp Admin Web listen port  (default 16601)\n",
                           "  -gpmc int\n    \tglobal  proxy max connections,default(1024) (default -1)\n",
                           "  -smc int\n    \tsignle  proxy max connections,default(128) (default 256)\n",
                           "  -upm\n    \tudp proxy Performance Mode open (default true)\n",
                           "  -udpshort\n    \tudp short mode,eg dns\n",
                           "  -ups int\n    \tudp package max size (default 1500)\n",
                           "  -pcl int\n    \tglobal proxy count limit (default -1)\n",
                           "  -c string\n    \tconfigure file url\n",
                           "  -version\n    \tprint the version, commit and build date, and exit\n"}) {
    EXPECT_NE(std::string::npos, u.find(line)) << line;
  }
}

}  // namespace
}  // namespace tarnwick::main
