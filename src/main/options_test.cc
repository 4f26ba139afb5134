#include "main/options.h"

#include <gtest/gtest.h>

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
      {{"-pcl", "99999999999999999999"}, ParseOutcome::kUsageError,
       "invalid value \"99999999999999999999\" for flag -pcl: parse error"},
      {{"-h"}, ParseOutcome::kHelp, ""},
      {{"--help"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    const auto r = ParseOptions(c.args);
    EXPECT_EQ(c.outcome, r.outcome) << c.args[0];
    EXPECT_EQ(c.error, r.error);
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
                           "  -c string\n    \tconfigure file url\n"}) {
    EXPECT_NE(std::string::npos, u.find(line)) << line;
  }
}

}  // namespace
}  // namespace tarnwick::main
