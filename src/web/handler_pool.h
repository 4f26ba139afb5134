// The admin server's handler threads. A task submitted while every thread is
// busy gets a new thread, up to the bound, so a request never waits behind
// another request's slow handler (a one-second status sample, a file write)
// until that many run at once. Threads that stay idle for a while end, down
// to one. Submit and Stop may be called from any thread; mu_ guards all state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>

#include "core/thread_annotations.h"

namespace tarnwick::web {

class HandlerPool {
 public:
  explicit HandlerPool(int maxThreads,
                       std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~HandlerPool();  // Stop
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs task on a pool thread; never blocks. Beyond the bound it waits for
  // the next free thread. After Stop, tasks are dropped.
  void Submit(std::function<void()> task);
  // Drops the tasks still queued and waits for the running ones.
  void Stop();

  int Threads() const;  // threads alive now

 private:
  void work() EXCLUDES(mu_);
  bool spawn() REQUIRES(mu_);  // false when no thread could be started

  const int max_;
  const std::chrono::milliseconds idleExit_;
  mutable core::Mutex mu_;
  // The _any kind waits on core::Mutex itself, which the analysis follows.
  std::condition_variable_any wake_;  // a task was queued, or Stop
  std::condition_variable_any gone_;  // a thread ended
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a task
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnwick::web
