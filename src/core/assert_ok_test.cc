#include "core/testing/assert_ok.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "core/result.h"

namespace tarnwick::core {
namespace {

Status refused() { return Error(13, "open conf.json"); }
Result<int> noCount() { return Error("no count"); }
Result<int> seven() { return 7; }

TEST(AssertOk, AFailureNamesTheExpressionItsTextAndItsErrno) {
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(refused()), "refused() failed: open conf.json (errno 13)");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(noCount()) << "while counting", "no count while counting");
  EXPECT_FATAL_FAILURE(ASSERT_OK(refused()), "open conf.json (errno 13)");
}

TEST(AssertOk, AnErrorWithoutCodeShowsNoErrno) {
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    EXPECT_OK(noCount());
  }
  ASSERT_EQ(1, failures.size());
  const std::string message = failures.GetTestPartResult(0).message();
  EXPECT_NE(std::string::npos, message.find("noCount() failed: no count")) << message;
  EXPECT_EQ(std::string::npos, message.find("errno")) << message;
}

// Written unbraced under an if, with and without an else of the caller's:
// the else stays the caller's, and clang's -Werror build takes it without an
// ambiguous-else warning.
TEST(AssertOk, UnbracedUnderAnIfTheElseStaysTheCallers) {
  int elses = 0;
  for (bool take : {true, false}) {
    if (take)
      EXPECT_OK(seven());
    else
      ++elses;
    if (take) ASSERT_OK(seven()) << "never shown";
  }
  EXPECT_EQ(1, elses);
}

}  // namespace
}  // namespace tarnwick::core
