// PBKDF2-HMAC-SHA256 (20,000 rounds, one 32-byte block, as password hashes
// are stored): OpenSSL's PKCS5_PBKDF2_HMAC, which the program uses, against
// the hand-written loop over the low-level SHA-256 calls it replaced (kept
// here only as the yardstick). Run: build/bench/password_bench
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string_view>

namespace {

constexpr int kRounds = 20000;
constexpr unsigned char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kPlain = "correct horse battery staple";

void handWritten(std::string_view plain, unsigned char* out) {
  unsigned char key[SHA256_CBLOCK] = {0};
  std::memcpy(key, plain.data(), plain.size());
  unsigned char pad[SHA256_CBLOCK];
  SHA256_CTX inner, outer, c;
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x36;
  SHA256_Init(&inner);
  SHA256_Update(&inner, pad, sizeof pad);
  for (size_t i = 0; i < sizeof pad; ++i) pad[i] = key[i] ^ 0x5c;
  SHA256_Init(&outer);
  SHA256_Update(&outer, pad, sizeof pad);
  unsigned char u[SHA256_DIGEST_LENGTH];
  const unsigned char blockIndex[4] = {0, 0, 0, 1};
  c = inner;
  SHA256_Update(&c, kSalt, sizeof kSalt);
  SHA256_Update(&c, blockIndex, sizeof blockIndex);
  SHA256_Final(u, &c);
  c = outer;
  SHA256_Update(&c, u, sizeof u);
  SHA256_Final(u, &c);
  std::memcpy(out, u, 32);
  for (int round = 1; round < kRounds; ++round) {
    c = inner;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    c = outer;
    SHA256_Update(&c, u, sizeof u);
    SHA256_Final(u, &c);
    for (size_t k = 0; k < 32; ++k) out[k] ^= u[k];
  }
}

void BM_Pbkdf2OpenSSL(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPlain.data(), static_cast<int>(kPlain.size()), kSalt, sizeof kSalt, kRounds,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2OpenSSL)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2HandWritten(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    handWritten(kPlain, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2HandWritten)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
