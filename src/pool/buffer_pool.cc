#include "pool/buffer_pool.h"

#include <array>
#include <mutex>
#include <vector>

namespace tarnwick::pool {
namespace {

constexpr int kClasses = 6;
// Idle buffers a class keeps process-wide: about 1 MiB of idle memory per
// class at most, a few for the large class.
constexpr std::array<size_t, kClasses> kSharedCap = {1024, 512, 256, 128, 64, 4};
// Idle buffers a thread keeps before it hands half of them to the shared
// class; saves the shared lock on the UDP per-datagram path.
constexpr std::array<size_t, kClasses> kLocalCap = {16, 16, 8, 8, 4, 1};

struct SharedClass {
  std::mutex mu;  // guards idle
  std::vector<Buf> idle;
};

std::array<SharedClass, kClasses>& shared() {
  // Never destroyed: threads may still hand buffers back during exit.
  static auto* classes = new std::array<SharedClass, kClasses>();
  return *classes;
}

struct LocalCache {
  std::array<std::vector<Buf>, kClasses> idle;
  ~LocalCache() {
    for (int c = 0; c < kClasses; ++c) {
      auto& s = shared()[c];
      std::lock_guard lock(s.mu);
      for (auto& b : idle[c]) {
        if (s.idle.size() >= kSharedCap[c]) break;
        s.idle.push_back(std::move(b));
      }
    }
  }
};

LocalCache& local() {
  thread_local LocalCache cache;
  return cache;
}

}  // namespace

int SizeClass(size_t size) {
  if (size < 1024) return 0;
  if (size < 2048) return 1;
  if (size < 4096) return 2;
  if (size < 8192) return 3;
  if (size < 16384) return 4;
  return 5;
}

Buf GetBuf(size_t size) {
  const int c = SizeClass(size);
  Buf b;
  auto& mine = local().idle[c];
  if (!mine.empty()) {
    b = std::move(mine.back());
    mine.pop_back();
  } else {
    auto& s = shared()[c];
    std::lock_guard lock(s.mu);
    if (!s.idle.empty()) {
      b = std::move(s.idle.back());
      s.idle.pop_back();
      // Take a few more along so the next gets stay off the lock.
      for (size_t i = 1; i < kLocalCap[c] / 2 && !s.idle.empty(); ++i) {
        mine.push_back(std::move(s.idle.back()));
        s.idle.pop_back();
      }
    }
  }
  if (b && b.capacity() >= size) {
    b.resize(size);
    return b;
  }
  return Buf(size);  // none idle, or the one taken was too small (dropped)
}

void PutBuf(Buf&& buf) {
  if (!buf) return;
  const int c = SizeClass(buf.capacity());
  buf.resize(buf.capacity());
  auto& mine = local().idle[c];
  if (mine.size() < kLocalCap[c]) {
    mine.push_back(std::move(buf));
    return;
  }
  // Move the older half (and this one) to the shared class.
  auto& s = shared()[c];
  std::lock_guard lock(s.mu);
  const size_t keep = kLocalCap[c] / 2;
  for (size_t i = 0; i + keep < mine.size() && s.idle.size() < kSharedCap[c]; ++i) {
    s.idle.push_back(std::move(mine[i]));
  }
  mine.erase(mine.begin(), mine.end() - static_cast<std::ptrdiff_t>(keep));
  if (s.idle.size() < kSharedCap[c]) s.idle.push_back(std::move(buf));
  Buf dropped = std::move(buf);  // a full class drops it
}

size_t IdleBuffers(int sizeClass) {
  if (sizeClass < 0 || sizeClass >= kClasses) return 0;
  auto& s = shared()[sizeClass];
  std::lock_guard lock(s.mu);
  return s.idle.size() + local().idle[sizeClass].size();
}

}  // namespace tarnwick::pool
