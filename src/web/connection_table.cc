#include "web/connection_table.h"

namespace tarnwick::web {

bool ConnectionTable::Admit(const std::string& source, Clock::time_point now, Slot& slot) {
  if (FromSource(source) >= perSource_) return false;
  if (live_ >= total_ && !evictOne()) return false;
  entries_.push_back(Entry{source, State::kHead, now, nullptr, false});
  slot = std::prev(entries_.end());
  ++perSourceCount_[source];
  ++live_;
  return true;
}

bool ConnectionTable::evictOne() {
  Slot pick = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->evicted || it->state == State::kBusy) continue;
    if (pick == entries_.end()) {
      pick = it;
      continue;
    }
    // Idle keep-alive connections go before those still waiting for a head;
    // within a kind, the one that has waited longest.
    const bool itIdle = it->state == State::kIdle;
    const bool pickIdle = pick->state == State::kIdle;
    if (itIdle != pickIdle) {
      if (itIdle) pick = it;
    } else if (it->since < pick->since) {
      pick = it;
    }
  }
  if (pick == entries_.end()) return false;
  pick->evicted = true;
  if (--perSourceCount_[pick->source] == 0) perSourceCount_.erase(pick->source);
  --live_;
  if (pick->evict) {
    auto evict = std::move(pick->evict);
    pick->evict = nullptr;
    evict();
  }
  return true;
}

void ConnectionTable::Set(Slot slot, State state, Clock::time_point now) {
  slot->state = state;
  slot->since = now;
}

void ConnectionTable::Release(Slot slot) {
  if (!slot->evicted) {
    if (--perSourceCount_[slot->source] == 0) perSourceCount_.erase(slot->source);
    --live_;
  }
  entries_.erase(slot);
}

int ConnectionTable::FromSource(const std::string& source) const {
  const auto it = perSourceCount_.find(source);
  return it == perSourceCount_.end() ? 0 : it->second;
}

}  // namespace tarnwick::web
