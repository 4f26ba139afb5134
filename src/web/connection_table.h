// The admin server's open connections, for its caps at accept: at most
// perSource connections from one source (PeerKey) and total in all. When the
// total is reached a new connection takes the place of one that does nothing
// useful: the keep-alive connection idle longest first, then the one that has
// waited longest for its request head; a connection whose request is being
// handled or answered is never taken. So idle and trickling sockets cannot
// lock the administrator out. Used on the server's I/O thread only: no lock.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

namespace tarnwick::web {

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { kHead, kIdle, kBusy };

  struct Entry {
    std::string source;
    State state = State::kHead;
    Clock::time_point since;      // when it entered its state
    std::function<void()> evict;  // closes the connection; set by its session
    bool evicted = false;         // its place is gone; the session ends
  };
  using Slot = std::list<Entry>::iterator;

  ConnectionTable(int total, int perSource) : total_(total), perSource_(perSource) {}

  // A place for a new connection from source, making room as above; false
  // when there is none (the connection is to be closed).
  bool Admit(const std::string& source, Clock::time_point now, Slot& slot);
  void Set(Slot slot, State state, Clock::time_point now);
  // The session has ended (evicted or not).
  void Release(Slot slot);

  int Live() const { return live_; }
  int FromSource(const std::string& source) const;

 private:
  bool evictOne();

  const int total_;
  const int perSource_;
  std::list<Entry> entries_;  // evicted ones stay until their session ends
  std::unordered_map<std::string, int> perSourceCount_;
  int live_ = 0;
};

}  // namespace tarnwick::web
