// A relay loop's own epoll set and the handler its events go to (the
// loop's RelayPoller). The set holds the relay sockets, TCP and UDP alike;
// how the loop's thread comes to wait in it is the loop hook's business
// (loop_hook.h), or, without the hook, Asio's reactor watches it.
#pragma once

#include <sys/epoll.h>

#include <atomic>

#include "base/engine.h"

namespace tarnwick::base {

struct LoopSet {
  int epfd = -1;
  std::atomic<Engine::EventHandler> handler{nullptr};
  std::atomic<void*> owner{nullptr};

  // On the loop's thread.
  void Dispatch(const epoll_event* events, int n) const {
    if (auto h = handler.load(std::memory_order_acquire)) {
      h(owner.load(std::memory_order_relaxed), events, n);
    }
  }
};

}  // namespace tarnwick::base
