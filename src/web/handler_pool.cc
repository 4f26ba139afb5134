#include "web/handler_pool.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

namespace tarnwick::web {

HandlerPool::HandlerPool(int maxThreads, std::chrono::milliseconds idleExit)
    : max_(maxThreads < 1 ? 1 : maxThreads), idleExit_(idleExit) {
  core::MutexLock lock(mu_);
  spawn();  // one thread is always there
}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::spawn() {
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error& e) {  // out of threads or memory: the others carry on
    std::fprintf(stderr, "[admin] cannot start a handler thread: %s\n", e.what());
    return false;
  }
  ++threads_;
  return true;
}

void HandlerPool::Submit(std::function<void()> task) {
  core::MutexLock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // Every idle thread takes one queued task; more tasks than that need a
  // thread of their own.
  if (static_cast<int>(queue_.size()) > idle_ && threads_ < max_) spawn();
  wake_.notify_one();
}

void HandlerPool::work() {
  mu_.lock();
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + idleExit_;
      bool woken = true;
      while (queue_.empty() && !stopping_) {
        if (wake_.wait_until(mu_, deadline) == std::cv_status::timeout) {
          woken = !queue_.empty() || stopping_;
          break;
        }
      }
      --idle_;
      if (!woken && threads_ > 1) break;
      continue;
    }
    if (stopping_) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    mu_.unlock();
    task();
    task = nullptr;  // whatever it holds goes before the lock is taken again
    mu_.lock();
  }
  --threads_;
  gone_.notify_all();  // under the lock: Stop may destroy the pool once it sees 0
  mu_.unlock();
}

void HandlerPool::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
    while (threads_ != 0) gone_.wait(mu_);
  }
  dropped.clear();
}

int HandlerPool::Threads() const {
  core::MutexLock lock(mu_);
  return threads_;
}

}  // namespace tarnwick::web
