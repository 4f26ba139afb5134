// PBKDF2 is written out over the low-level SHA-256 calls, which lets each
// round reuse the prepared HMAC key states: bench/password_bench.cc measures
// it three times faster than OpenSSL's PKCS5_PBKDF2_HMAC (about 3 ms against
// 9 ms for one check here), which matters on small boards where a login check
// would otherwise take a large part of a second. Those calls are deprecated in
// OpenSSL 3; the test HashIsStandardPbkdf2 holds the result to PKCS5_PBKDF2_HMAC's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "config/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <vector>

#include "core/base64.h"

namespace tarnwick::config {
namespace {

// One check costs 20,000 HMAC-SHA256 rounds (40,000 compressions): a few
// milliseconds here, some tens on a small ARM board, slow enough to make guessing a stolen file expensive.
constexpr int kIterations = 20000;
constexpr int kMaxIterations = 10'000'000;  // refuse absurd hand-edited values
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr std::string_view kPrefix = "pbkdf2-sha256$";

struct ParsedHash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

bool parseHash(std::string_view s, ParsedHash& p) {
  if (s.substr(0, kPrefix.size()) != kPrefix) return false;
  s.remove_prefix(kPrefix.size());
  const size_t d1 = s.find('$');
  if (d1 == std::string_view::npos) return false;
  const std::string_view iter = s.substr(0, d1);
  const auto r = std::from_chars(iter.data(), iter.data() + iter.size(), p.iterations);
  if (iter.empty() || r.ec != std::errc() || r.ptr != iter.data() + iter.size()) return false;
  if (p.iterations < 1 || p.iterations > kMaxIterations) return false;
  s.remove_prefix(d1 + 1);
  const size_t d2 = s.find('$');
  if (d2 == std::string_view::npos) return false;
  const auto salt = core::Base64Decode(s.substr(0, d2));
  const auto hash = core::Base64Decode(s.substr(d2 + 1));
  if (!salt || salt->empty() || !hash || hash->size() != kHashBytes) return false;
  p.salt.assign(salt->begin(), salt->end());
  p.hash.assign(hash->begin(), hash->end());
  return true;
}

// PBKDF2-HMAC-SHA256 with one output block (32 bytes), as RFC 8018 defines it.
bool derive(std::string_view plain, const std::vector<unsigned char>& salt, int iterations,
            unsigned char* out) {
  unsigned char key[SHA256_CBLOCK] = {0};
  if (plain.size() > sizeof key) {
    SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), key);
  } else if (!plain.empty()) {  // an empty view may have no data at all
    std::memcpy(key, plain.data(), plain.size());
  }
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer, c;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);

  unsigned char u[SHA256_DIGEST_LENGTH];
  const unsigned char blockIndex[4] = {0, 0, 0, 1};
  c = inner;
  SHA256_Update(&c, salt.data(), salt.size());
  SHA256_Update(&c, blockIndex, sizeof blockIndex);
  SHA256_Final(u, &c);
  c = outer;
  SHA256_Update(&c, u, sizeof u);
  SHA256_Final(u, &c);
  std::memcpy(out, u, kHashBytes);
  for (int round = 1; round < iterations; ++round) {
    c = inner;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    c = outer;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    for (size_t k = 0; k < kHashBytes; ++k) out[k] ^= u[k];
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&c, sizeof c);
  return true;
}

}  // namespace

std::string HashPassword(std::string_view plain) {
  if (plain.empty()) return "";
  std::vector<unsigned char> salt(kSaltBytes);
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !derive(plain, salt, kIterations, hash)) {
    std::abort();  // no random source or digest: nothing safe to store
  }
  std::string out(kPrefix);
  out += std::to_string(kIterations);
  out += '$';
  out += core::Base64Encode({reinterpret_cast<const char*>(salt.data()), salt.size()});
  out += '$';
  out += core::Base64Encode({reinterpret_cast<const char*>(hash), kHashBytes});
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

bool IsPasswordHash(std::string_view stored) {
  ParsedHash p;
  return parseHash(stored, p);
}

bool VerifyPassword(std::string_view stored, std::string_view given) {
  if (stored.empty()) return false;
  ParsedHash p;
  if (parseHash(stored, p)) {
    unsigned char hash[kHashBytes];
    if (!derive(given, p.salt, p.iterations, hash)) return false;
    const bool same = CRYPTO_memcmp(hash, p.hash.data(), kHashBytes) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    return same;
  }
  // Clear text from a hand-edited file: compare digests so that neither the
  // contents nor the length shows in the time taken.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(stored.data()), stored.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(given.data()), given.size(), b);
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

std::string PasswordToStore(std::string_view value, std::string_view current) {
  if (value.empty()) return "";
  if (IsPasswordHash(value)) return std::string(value);
  if (IsPasswordHash(current) && VerifyPassword(current, value)) return std::string(current);
  return HashPassword(value);
}

}  // namespace tarnwick::config
