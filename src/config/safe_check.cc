#include "config/safe_check.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "config/safe_entries.h"
#include "config/store.h"
#include "core/local_time.h"

namespace tarnwick::config {
namespace {

using namespace safe_detail;

// Hashes std::string keys and std::string_view probes alike, so a lookup
// never copies the host text.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Address -> effective time (Unix seconds, or kUnreadable) of the first entry
// for that address; later duplicates in a hand-edited file never decide.
using entryIndex = std::unordered_map<std::string, int64_t, textHash, std::equal_to<>>;

// What admission needs of both lists, read from one configuration generation.
// Immutable once published; expiry is judged at lookup time, so a snapshot
// stays correct however long it lives.
struct snapshot {
  uint64_t generation = 0;
  entryIndex white;
  entryIndex black;
};

template <class L>
void indexList(const L& list, entryIndex& index) {
  const auto& entries = entriesOf(list);
  index.reserve(entries.size());
  for (const auto& e : entries) index.try_emplace(e.IP, effectiveSeconds(e.EffectiveTime));
}

// Guards `latest`, and makes concurrent checks that all see a new generation
// wait for one rebuild instead of each building their own.
std::mutex rebuildMutex;
std::shared_ptr<const snapshot> latest;  // guarded by rebuildMutex

std::shared_ptr<const snapshot> rebuild() {
  std::lock_guard guard(rebuildMutex);
  // Read the generation before the record: a change that lands in between
  // then carries a newer generation and triggers one more rebuild, never a
  // stale snapshot labelled as current.
  const uint64_t generation = ConfigureGeneration();
  if (latest && latest->generation == generation) return latest;
  auto fresh = std::make_shared<snapshot>();
  fresh->generation = generation;
  {
    auto c = LockConfigureForRead();
    indexList(c->WhiteListConfigure.WhiteList, fresh->white);
    indexList(c->BlackListConfigure.BlackList, fresh->black);
  }
  latest = std::move(fresh);
  return latest;
}

// The snapshot for the current generation. Each thread keeps its own
// reference, so the common case is one atomic load of the generation: no
// lock and no shared reference count bouncing between processors.
const snapshot& current() {
  thread_local std::shared_ptr<const snapshot> mine;
  const uint64_t generation = ConfigureGeneration();
  if (!mine || mine->generation != generation) mine = rebuild();
  return *mine;
}

bool listed(const entryIndex& index, std::string_view host) {
  if (index.empty()) return false;
  const auto it = index.find(host);
  return it != index.end() && inEffect(it->second, core::NowSeconds());
}

bool whiteListCheck(std::string_view host) { return listed(current().white, host); }

bool blackListCheck(std::string_view host) { return !listed(current().black, host); }

}  // namespace

bool SafeCheck(std::string_view safeMode, std::string_view host) {
  if (safeMode == kSafeModeWhitelist) return whiteListCheck(host);
  if (safeMode.empty() || safeMode == kSafeModeBlacklist) return blackListCheck(host);
  return false;
}

}  // namespace tarnwick::config
