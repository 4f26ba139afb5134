#include "config/password.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace tarnwick::config {
namespace {

TEST(Password, HashVerifiesOnlyTheSamePassword) {
  const std::string h = HashPassword("s3cret&<>");
  EXPECT_TRUE(IsPasswordHash(h));
  EXPECT_EQ(0u, h.rfind("pbkdf2-sha256$20000$", 0)) << h;
  EXPECT_NE(h, HashPassword("s3cret&<>"));  // salted
  EXPECT_TRUE(VerifyPassword(h, "s3cret&<>"));
  for (const char* wrong : {"", "s3cret&<", "S3cret&<>", "s3cret&<> "})
    EXPECT_FALSE(VerifyPassword(h, wrong)) << wrong;
  // An empty view without data (an absent Basic password, say): the
  // sanitizer stage checks that nothing reads through its null pointer.
  EXPECT_FALSE(VerifyPassword(h, std::string_view()));
  EXPECT_EQ("", HashPassword(""));
}

// The stored text is plain PBKDF2-HMAC-SHA256, so other tools can check it.
TEST(Password, HashIsStandardPbkdf2) {
  for (const std::string& plain : {std::string("p"), std::string(100, 'k')}) {  // short and long keys
    const std::string h = HashPassword(plain);
    const size_t a = h.find('$', 14), b = h.rfind('$');
    auto decode = [](const std::string& t) {
      std::vector<unsigned char> out(t.size());
      const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(t.data()),
                                    static_cast<int>(t.size()));
      out.resize(static_cast<size_t>(n) - (t.size() - t.find_last_not_of('=') - 1));
      return out;
    };
    const auto salt = decode(h.substr(a + 1, b - a - 1));
    const auto hash = decode(h.substr(b + 1));
    ASSERT_EQ(16u, salt.size());
    ASSERT_EQ(32u, hash.size());
    unsigned char want[32];
    ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(plain.data(), static_cast<int>(plain.size()), salt.data(),
                                   static_cast<int>(salt.size()), 20000, EVP_sha256(), 32, want));
    EXPECT_EQ(0, std::memcmp(want, hash.data(), 32));
  }
}

// Hashes already stored in configuration files keep verifying: fixed salts,
// as earlier releases wrote them (and as any PBKDF2-HMAC-SHA256 tool computes).
TEST(Password, StoredHashesFromEarlierReleasesVerify) {
  const std::string a = "pbkdf2-sha256$20000$AAECAwQFBgcICQoLDA0ODw==$pLe1zxpub53ABOQ6LWhguzzbfYovEfF8wZCa5tyWkqA=";
  const std::string b = "pbkdf2-sha256$1000$AAECAwQFBgcICQoLDA0ODw==$gAB6rl70fzcY+8uuwMEDIZPlVokfbZKBKWDQzwp1iLQ=";
  EXPECT_TRUE(IsPasswordHash(a));
  EXPECT_TRUE(VerifyPassword(a, "tarnwick"));
  EXPECT_FALSE(VerifyPassword(a, "tarnwicK"));
  EXPECT_TRUE(VerifyPassword(b, std::string(100, 'k')));  // a key longer than a SHA-256 block
  EXPECT_EQ(a, PasswordToStore("tarnwick", a));
}

TEST(Password, ClearTextAndEmptyStoredValues) {
  struct Case {
    const char* stored;
    const char* given;
    bool match;
  };
  const Case cases[] = {
      {"", "", false},  // no password set: nothing logs in
      {"", "x", false},
      {"plain", "plain", true},
      {"plain", "Plain", false},
      {"plain", "plai", false},
      {"pbkdf2-sha256$x", "pbkdf2-sha256$x", true},  // not a hash: clear text
  };
  for (const auto& c : cases) EXPECT_EQ(c.match, VerifyPassword(c.stored, c.given)) << c.stored;
}

TEST(Password, RecognisesOnlyWellFormedHashes) {
  const std::string h = HashPassword("p");
  const std::string salt = h.substr(20, h.find('$', 20) - 20);
  const std::string tail = h.substr(h.rfind('$'));
  for (const std::string& bad : {std::string("plain"), "pbkdf2-sha256$0$" + salt + tail,
                                "pbkdf2-sha256$-5$" + salt + tail,
                                "pbkdf2-sha256$99999999999$" + salt + tail,
                                "pbkdf2-sha256$20000$" + salt + "$AAAA",
                                "pbkdf2-sha256$20000$$" + tail.substr(1),
                                "pbkdf2-sha256$20000$!!!!" + tail, h + "x"})
    EXPECT_FALSE(IsPasswordHash(bad)) << bad;
}

TEST(Password, WhatASetterStores) {
  const std::string stored = HashPassword("old");
  EXPECT_EQ("", PasswordToStore("", stored));
  EXPECT_EQ(stored, PasswordToStore(stored, "whatever"));  // the stored hash handed back
  EXPECT_EQ(stored, PasswordToStore("old", stored));       // unchanged password, same hash
  const std::string next = PasswordToStore("new", stored);
  EXPECT_TRUE(VerifyPassword(next, "new"));
  EXPECT_FALSE(VerifyPassword(next, "old"));
  const std::string fromClear = PasswordToStore("old", "old");
  EXPECT_TRUE(IsPasswordHash(fromClear));
  EXPECT_TRUE(VerifyPassword(fromClear, "old"));
}

}  // namespace
}  // namespace tarnwick::config
