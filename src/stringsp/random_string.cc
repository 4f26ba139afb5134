#include "stringsp/random_string.h"

#include <chrono>
#include <cstdint>
#include <random>

#include "core/thread_annotations.h"

namespace tarnwick::stringsp {
namespace {

constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;

struct Generator {
  core::Mutex mutex;
  std::mt19937_64 engine GUARDED_BY(mutex);
  Generator()
      : engine(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count())) {}
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

std::string GetRandomString(int length) {
  if (length <= 0) return "";
  std::string out(static_cast<size_t>(length), '0');
  // uniform_int_distribution rejects out-of-range draws, so no letter is
  // favoured the way a plain modulo would.
  std::uniform_int_distribution<int> pick(0, kAlphabetSize - 1);
  auto& g = generator();
  core::MutexLock lock(g.mutex);
  for (auto& c : out) c = kAlphabet[pick(g.engine)];
  return out;
}

}  // namespace tarnwick::stringsp
