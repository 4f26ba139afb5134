#include "config/safe_check.h"

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/safe_entries.h"
#include "config/store.h"
#include "core/local_time.h"
#include "core/thread_annotations.h"

namespace tarnwick::config {
namespace {

using namespace safe_detail;

// A short-key hash: eight bytes per multiply. Probes come from clients but
// the table is built from the lists alone, so they cannot degrade it.
uint64_t hashText(std::string_view s) {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 31;
  }
  uint64_t w = 0;
  if (i < s.size()) std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

constexpr size_t kTimeTextSize = 19;  // "2022-07-18 08:30:00"

// Address -> effective time of the first entry for that address (later
// duplicates in a hand-edited file never decide). Immutable once built: an
// open-addressing table over a dense entry array, at most half full.
class entryIndex {
 public:
  struct entry {
    std::string ip;
    int64_t effective;                   // Unix seconds, or kUnreadable
    std::array<char, kTimeTextSize> text;  // the text it was read from, when readable
  };

  // `previous` lends the times it already read: most entries are unchanged
  // from one generation to the next, and reading a time text is the costly part.
  template <class Entries>
  static entryIndex build(const Entries& items, const entryIndex* previous) {
    entryIndex x;
    if (items.empty()) return x;
    size_t capacity = 4;
    while (capacity < items.size() * 2) capacity *= 2;
    x.slots_.assign(capacity, slot{0, 0});
    x.mask_ = capacity - 1;
    x.entries_.reserve(items.size());
    for (const auto& item : items) {
      const uint64_t h = hashText(item.IP);
      if (x.find(item.IP, h)) continue;
      entry e{item.IP, kUnreadable, {}};
      const entry* old = previous ? previous->find(item.IP, h) : nullptr;
      if (old && old->effective != kUnreadable &&
          std::string_view(old->text.data(), kTimeTextSize) == item.EffectiveTime) {
        e.effective = old->effective;
      } else {
        e.effective = effectiveSeconds(item.EffectiveTime);
      }
      // A readable text is always kTimeTextSize long.
      if (e.effective != kUnreadable) {
        std::memcpy(e.text.data(), item.EffectiveTime.data(), kTimeTextSize);
      }
      x.insert(h, std::move(e));
    }
    return x;
  }

  const entry* find(std::string_view ip) const {
    return slots_.empty() ? nullptr : find(ip, hashText(ip));
  }

 private:
  struct slot {
    uint32_t tag;  // high half of the hash
    uint32_t pos;  // index into entries_ plus one; 0 for a free slot
  };

  const entry* find(std::string_view ip, uint64_t h) const {
    if (slots_.empty()) return nullptr;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = static_cast<size_t>(h) & mask_;; i = (i + 1) & mask_) {
      const slot& s = slots_[i];
      if (s.pos == 0) return nullptr;
      if (s.tag == tag && entries_[s.pos - 1].ip == ip) return &entries_[s.pos - 1];
    }
  }

  void insert(uint64_t h, entry e) {
    size_t i = static_cast<size_t>(h) & mask_;
    while (slots_[i].pos != 0) i = (i + 1) & mask_;
    entries_.push_back(std::move(e));
    slots_[i] = slot{static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(entries_.size())};
  }

  std::vector<entry> entries_;
  std::vector<slot> slots_;
  size_t mask_ = 0;
};

// What admission needs of both lists, read from one configuration generation.
// Immutable once published; expiry is judged at lookup time, so a snapshot
// stays correct however long it lives.
struct snapshot {
  uint64_t generation = 0;
  entryIndex white;
  entryIndex black;
};

// Guards `latest`, and makes concurrent checks that all see a new generation
// wait for one rebuild instead of each building their own.
core::Mutex rebuildMutex;
std::shared_ptr<const snapshot> latest GUARDED_BY(rebuildMutex);

std::shared_ptr<const snapshot> rebuild() {
  core::MutexLock guard(rebuildMutex);
  // Read the generation before the record: a change that lands in between
  // then carries a newer generation and triggers one more rebuild, never a
  // stale snapshot labelled as current.
  const uint64_t generation = ConfigureGeneration();
  if (latest && latest->generation == generation) return latest;
  auto fresh = std::make_shared<snapshot>();
  fresh->generation = generation;
  {
    auto c = LockConfigureForRead();
    fresh->white = entryIndex::build(entriesOf(c->WhiteListConfigure.WhiteList),
                                     latest ? &latest->white : nullptr);
    fresh->black = entryIndex::build(entriesOf(c->BlackListConfigure.BlackList),
                                     latest ? &latest->black : nullptr);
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
  const auto* e = index.find(host);
  return e && inEffect(e->effective, core::NowSeconds());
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
