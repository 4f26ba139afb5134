#include "core/base64.h"

#include <gtest/gtest.h>

namespace tarnwick::core {
namespace {

TEST(Base64, BothAlphabetsRoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd", "\xfb\xff"}) {
    EXPECT_EQ(s, Base64Decode(Base64Encode(s)).value_or("<none>")) << s;
    EXPECT_EQ(s, Base64URLDecode(Base64URLEncode(s)).value_or("<none>")) << s;
  }
  EXPECT_EQ("Zm9vYg==", Base64Encode("foob"));
  EXPECT_EQ("Zm9vYmE=", Base64Encode("fooba"));
  EXPECT_EQ("+/8=", Base64Encode("\xfb\xff"));
  EXPECT_EQ("-_8", Base64URLEncode("\xfb\xff"));
  EXPECT_EQ("dXNlcjpzM2NyZXQ=", Base64Encode("user:s3cret"));
}

// Each byte string has one spelling: anything else is refused, so a decoded
// value compares the same as its text.
TEST(Base64, DecodingAcceptsOnlyTheCanonicalSpelling) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "-_8=", "Zm 9v",
                          "Zm9v\n", "Zm=v", "bm90LWJhc2U2NA"})
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  for (const char* bad : {"+/8", "Zg==", "Zh", "Z", "Zm9v="})
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  EXPECT_EQ("", Base64Decode("").value_or("<none>"));
}

}  // namespace
}  // namespace tarnwick::core
