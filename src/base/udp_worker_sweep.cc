// The idle sweep, and the receive and send batches whose lifetime it ends:
// idle mappings and remembered lookup failures go, and an idle worker gives
// its batches back.
#include "base/udp_worker.h"

#include <algorithm>

#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"

namespace tarnwick::base {
namespace {

using namespace udp_worker_parts;

// Batch arenas stay near this size for large package sizes.
constexpr size_t kBatchBytes = 256 * 1024;

int batchSlots(int packageSize) {
  const size_t n = kBatchBytes / static_cast<size_t>(packageSize);
  return static_cast<int>(std::clamp<size_t>(n, 1, kMaxBatch));
}

}  // namespace

void UDPWorker::makeBatches() {
  const int slots = batchSlots(config_.packageSize);
  in_.init(slots, config_.packageSize, true);
  reply_.init(slots, config_.packageSize, false);
  runList_.init(std::max(slots, static_cast<int>(kHeldPerLookup)));
  replyList_.init(slots);
  next_.assign(slots, -1);
  groups_.reserve(slots);
  batchBytes_ = static_cast<int64_t>(in_.heapBytes() + reply_.heapBytes() + runList_.heapBytes() +
                                     replyList_.heapBytes() + next_.capacity() * sizeof(int) +
                                     groups_.capacity() * sizeof(Group));
  proxy_->noteBatchBytes(batchBytes_);
  if (!sweeping_) {
    sweeping_ = true;
    armSweep();
  }
  if (config_.proxyHeader) framer_ = std::make_unique<UDPHeaderFramer>(listenFd_);
}

void UDPWorker::dropBatches() {
  if (in_.slots == 0) return;
  in_.release();
  reply_.release();
  runList_.release();
  replyList_.release();
  std::vector<int>().swap(next_);
  std::vector<Group>().swap(groups_);
  proxy_->noteBatchBytes(-batchBytes_);
  batchBytes_ = 0;
}

bool UDPWorker::idleWithBatches() const {
  // Nothing may still point into the batches: no mapping (its replies are
  // read into reply_), no lookup (its datagrams go out through runList_),
  // no short-mode reply awaited (read into reply_), no reply unsent.
  return in_.slots != 0 && !received_ && clients_.empty() && mapped_ == 0 && lookups_.empty() &&
         shortInFlight_ == 0 && replies_ == 0 && replyList_.empty() && hot_.empty() &&
         !listenHot_ && !turnQueued_ && graveyard_.empty() && failedUntil_.empty();
}
void UDPWorker::armSweep() {
  sweepTimer_ = loop_.RunAfter(config_.sweepPeriod, [self = shared_from_this()] {
    self->sweepTimer_ = 0;
    self->sweep();
  });
}

void UDPWorker::sweep() {
  if (closed_) {
    sweeping_ = false;
    return;
  }
  const int64_t now = steadyNanos();
  for (auto f = failedUntil_.begin(); f != failedUntil_.end();) {
    f = now >= f->second ? failedUntil_.erase(f) : std::next(f);
  }
  // Both lists run from the longest idle on.
  const int64_t idle = config_.idleTimeout.count();
  for (IdleList* l : {&fresh_, &settled_}) {
    while (l->oldest != nullptr && now - l->oldest->lastTime >= idle) removeMapping(*l->oldest);
  }
  graveyard_.clear();  // a timer's callback, never inside a batch or a turn
  if (idleWithBatches()) {
    // The next datagram builds them again and restarts the sweep.
    dropBatches();
    sweeping_ = false;
    return;
  }
  received_ = false;
  armSweep();
}

}  // namespace tarnwick::base
