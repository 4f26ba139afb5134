// PBKDF2-HMAC-SHA256 (20,000 rounds, one 32-byte block, as password hashes
// are stored): the program's own HashPassword, whose loop reuses the
// prepared HMAC key states, against OpenSSL's PKCS5_PBKDF2_HMAC, which it
// could call instead. Run: build/bench/password_bench
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string_view>

#include "config/password.h"

namespace {

constexpr int kRounds = 20000;
constexpr unsigned char kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::string_view kPlain = "correct horse battery staple";

void BM_Pbkdf2OpenSSL(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPlain.data(), static_cast<int>(kPlain.size()), kSalt, sizeof kSalt, kRounds,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2OpenSSL)->Unit(benchmark::kMillisecond);

// Includes drawing the salt and formatting the stored form, a few
// microseconds against milliseconds of hashing.
void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tarnwick::config::HashPassword(kPlain));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
