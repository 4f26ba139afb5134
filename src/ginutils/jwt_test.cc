#include "ginutils/jwt.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "core/base64.h"
#include "core/local_time.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"

namespace tarnwick::ginutils {
namespace {

using namespace std::chrono_literals;

const std::string kKey(32, 'k');

int64_t fixedNow = 0;
int64_t fixedClock() { return fixedNow * 1'000'000'000; }

class ClockFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fixedNow = 1'700'000'000;
    core::SetClockForTest(&fixedClock);
  }
  void TearDown() override { core::SetClockForTest(nullptr); }
};

// A token with the given header and claims texts, signed with key.
std::string forge(std::string_view header, std::string_view claims, std::string_view key) {
  std::string input = core::Base64URLEncode(header) + "." + core::Base64URLEncode(claims);
  unsigned char mac[64];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + core::Base64URLEncode(std::string_view(reinterpret_cast<char*>(mac), len));
}

TEST_F(ClockFixture, MadeTokenVerifiesWithClaimsAndExpiry) {
  Claims c;
  c["account"] = "admin";
  c["loginkey"] = "abcdefghijklmnop";
  auto t = GetJWTTokenString(c, kKey, 24h);
  ASSERT_OK(t);
  const auto header = core::Base64URLDecode(t->substr(0, t->find('.')));
  ASSERT_TRUE(header);
  EXPECT_EQ(R"({"alg":"HS256","typ":"JWT"})", *header);

  auto v = GetJWTToken(*t, kKey);
  ASSERT_OK(v);
  EXPECT_EQ("admin", v->at("account").as_string());
  EXPECT_EQ("abcdefghijklmnop", v->at("loginkey").as_string());
  EXPECT_EQ(fixedNow + 24 * 3600, v->at("exp").to_number<int64_t>());
}

TEST_F(ClockFixture, ExpiryIsInclusiveOfItsSecond) {
  auto t = GetJWTTokenString({}, kKey, 10s);
  ASSERT_OK(t);
  fixedNow += 10;
  EXPECT_OK(GetJWTToken(*t, kKey));
  fixedNow += 1;
  auto v = GetJWTToken(*t, kKey);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ("errExpired", v.error().Message());
}

TEST_F(ClockFixture, RefusesWhatItDidNotSign) {
  const std::string exp = std::to_string(fixedNow + 60);
  const std::string claims = R"({"account":"admin","loginkey":"k","exp":)" + exp + "}";
  auto good = GetJWTTokenString(Claims{{"account", "admin"}}, kKey, 60s);
  ASSERT_OK(good);
  const std::string parts1 = good->substr(0, good->rfind('.'));
  const std::string sig = good->substr(good->rfind('.') + 1);

  struct Case { const char* what; std::string token; const char* error; };
  const Case cases[] = {
      {"alg none, no signature", core::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                     core::Base64URLEncode(claims) + ".", "errInputData"},
      {"alg none, signed anyway", forge(R"({"alg":"none"})", claims, kKey), "errInputData"},
      {"other HMAC width", forge(R"({"alg":"HS512"})", claims, kKey), "errInputData"},
      {"public-key algorithm", forge(R"({"alg":"RS256"})", claims, kKey), "errInputData"},
      {"no algorithm", forge(R"({"typ":"JWT"})", claims, kKey), "errInputData"},
      {"wrong key", forge(R"({"alg":"HS256"})", claims, std::string(32, 'x')), "errInputData"},
      {"tampered payload", core::Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                               core::Base64URLEncode(claims) + "." + sig, "errInputData"},
      {"signature dropped", parts1 + ".", "errInputData"},
      {"two parts", parts1, "errInputData"},
      {"four parts", *good + ".x", "errInputData"},
      {"bearer prefix", "Bearer " + *good, "errInputData"},
      {"empty", "", "errInputData"},
      {"claims not an object", forge(R"({"alg":"HS256"})", "[1]", kKey), "errInputData"},
      {"no exp", forge(R"({"alg":"HS256"})", R"({"account":"admin"})", kKey), "errInputData"},
      {"exp a text", forge(R"({"alg":"HS256"})", R"({"exp":")" + exp + R"("})", kKey), "errInputData"},
      {"expired", forge(R"({"alg":"HS256"})", R"({"exp":)" + std::to_string(fixedNow - 1) + "}", kKey),
       "errExpired"},
      {"not yet valid", forge(R"({"alg":"HS256"})",
                              R"({"exp":)" + exp + R"(,"nbf":)" + std::to_string(fixedNow + 5) + "}", kKey),
       "errExpired"},
  };
  for (const auto& c : cases) {
    auto v = GetJWTToken(c.token, kKey);
    ASSERT_FALSE(v.ok()) << c.what;
    EXPECT_EQ(c.error, v.error().Message()) << c.what;
  }
  // The hand-made form of a good token is accepted, so the refusals above
  // come from what each case changed.
  EXPECT_OK(GetJWTToken(forge(R"({"alg":"HS256","typ":"JWT"})", claims, kKey), kKey));
}

TEST(SigningKey, EmptyKeyNeitherSignsNorVerifies) {
  auto t = GetJWTTokenString({}, "", std::chrono::seconds(60));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(0u, t.error().Message().rfind("生成TokenString出错:", 0));
  auto good = GetJWTTokenString({}, kKey, std::chrono::seconds(60));
  EXPECT_FALSE(GetJWTToken(*good, "").ok());
}

TEST(SigningKey, DrawsDistinctKeysOfTheAskedLength) {
  auto a = NewSigningKey(32), b = NewSigningKey(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(32u, a->size());
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tarnwick::ginutils
