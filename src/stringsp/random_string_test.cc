#include "stringsp/random_string.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>

namespace tarnwick::stringsp {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(GetRandomString, LengthAndAlphabet) {
  EXPECT_EQ("", GetRandomString(0));
  EXPECT_EQ("", GetRandomString(-5));
  const std::string s = GetRandomString(16);
  ASSERT_EQ(16u, s.size());
  for (char c : s) EXPECT_NE(std::string_view::npos, kAlphabet.find(c)) << c;
  EXPECT_NE(s, GetRandomString(16));
}

TEST(GetRandomString, EveryCharacterDrawnRoughlyEvenly) {
  // 62 * 2000 draws: each character is expected 2000 times; a modulo-biased
  // or truncated alphabet would miss or double some of them.
  const std::string s = GetRandomString(62 * 2000);
  std::map<char, int> counts;
  for (char c : s) ++counts[c];
  ASSERT_EQ(62u, counts.size());
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 1600) << c;
    EXPECT_LT(n, 2400) << c;
  }
}

}  // namespace
}  // namespace tarnwick::stringsp
