// Test programs only: checks that a core::Result or core::Status holds a
// value, printing the error's code and text when it does not.
//   ASSERT_OK(config::Save());
//   EXPECT_OK(r) << "while saving " << name;
#pragma once

#include <gtest/gtest.h>

// The switch is gtest's own guard for its macros: the macro's if has an else
// of its own, and without the switch `if (c) ASSERT_OK(x);` reads to the
// compiler as an ambiguous else (-Wdangling-else, an error with -Werror).
#define TW_OK_CHECK_(check, expr)                                                                        \
  switch (0)                                                                                             \
  case 0:                                                                                                \
  default:                                                                                               \
    if (const auto& tw_result_ = (expr); tw_result_.ok()) {                                              \
    } else                                                                                               \
      check(tw_result_.ok()) << #expr << " failed: " << tw_result_.error().Message()                   \
                             << (tw_result_.error().Code() ? " (errno " + std::to_string(tw_result_.error().Code()) + ")" : std::string()) \
                             << " "

#define ASSERT_OK(expr) TW_OK_CHECK_(ASSERT_TRUE, expr)
#define EXPECT_OK(expr) TW_OK_CHECK_(EXPECT_TRUE, expr)
