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
#include <mutex>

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
  void work();
  bool spawn();  // mu_ held; false when no thread could be started

  const int max_;
  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable wake_;  // a task was queued, or Stop
  std::condition_variable gone_;  // a thread ended
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
};

}  // namespace tarnwick::web
