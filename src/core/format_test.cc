#include "core/format.h"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(Sprintf, Verbs) {
  const std::vector<std::string> list{"a", "b c"};
  struct Case { std::string got; const char* want; };
  const Case cases[] = {
      {Sprintf("%s@%s:%d", "tcp", "", 8080), "tcp@:8080"},
      {Sprintf("[%s]:%d", "::1", 53), "[::1]:53"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v|%v|%v", 7, true, "x"), "7|true|x"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%5d|%-3s|", 42, "a"), "   42|a  |"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%d", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%q", "a\"b"), "\"a\\\"b\""},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("x", 1), "x%!(EXTRA)"},
      {Sprintf("中文%s", "值"), "中文值"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
}

}  // namespace
}  // namespace tarnwick::core
