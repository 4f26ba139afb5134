#include "base/udp_reclaim.h"

#include <algorithm>
#include <vector>

#include "base/globals.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {
namespace {

using Snapshot = std::vector<std::shared_ptr<UDPReclaimable>>;

// A copy-on-write list: the picker copies the pointer and scans without the
// lock; start and stop of a worker swap in a new list.
core::Mutex registryMutex;
std::shared_ptr<const Snapshot> registry GUARDED_BY(registryMutex) = std::make_shared<const Snapshot>();

std::atomic<int64_t> reclaims{0};

// Other callers race for the same victims; a few tries settle it.
constexpr int kClaimTries = 8;

std::shared_ptr<const Snapshot> snapshot() {
  core::MutexLock lock(registryMutex);
  return registry;
}

bool reserve(int64_t n) {
  int64_t cur = globalCurrentConnections.load(std::memory_order_relaxed);
  do {
    if (cur + n > globalMaxConnections.load(std::memory_order_relaxed)) return false;
  } while (!globalCurrentConnections.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool claim(UDPReclaimable& r) {
  int64_t a = r.reclaimable.load(std::memory_order_relaxed);
  while (a > 0) {
    if (r.reclaimable.compare_exchange_weak(a, a - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace

void RegisterUDPReclaimable(std::shared_ptr<UDPReclaimable> r) {
  core::MutexLock lock(registryMutex);
  auto next = std::make_shared<Snapshot>(*registry);
  next->push_back(std::move(r));
  registry = std::move(next);
}

void UnregisterUDPReclaimable(const UDPReclaimable* r) {
  core::MutexLock lock(registryMutex);
  auto next = std::make_shared<Snapshot>(*registry);
  std::erase_if(*next, [r](const auto& e) { return e.get() == r; });
  registry = std::move(next);
}

bool ReleaseMappingShare(UDPReclaimable& r) {
  if (!claim(r)) return false;
  globalCurrentConnections.fetch_sub(UDPReclaimable::kMappingShare, std::memory_order_relaxed);
  return true;
}

bool AcquireGlobalConnections(int64_t n) {
  if (reserve(n)) return true;
  const auto list = snapshot();
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    UDPReclaimable* best = nullptr;
    int64_t bestRank = UDPReclaimable::kNoVictim;
    for (const auto& r : *list) {
      const int64_t rank = r->reclaimRank.load(std::memory_order_relaxed);
      if (r->reclaimable.load(std::memory_order_relaxed) > 0 && (best == nullptr || rank < bestRank)) {
        best = r.get();
        bestRank = rank;
      }
    }
    if (best == nullptr) return false;
    if (!claim(*best)) continue;  // another caller took its last one
    best->ScheduleReclaim();
    if (n < UDPReclaimable::kMappingShare) {
      globalCurrentConnections.fetch_sub(UDPReclaimable::kMappingShare - n, std::memory_order_relaxed);
    }
    reclaims.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

int64_t GlobalReclaims() { return reclaims.load(std::memory_order_relaxed); }

}  // namespace tarnwick::base
