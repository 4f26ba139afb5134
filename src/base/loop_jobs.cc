#include "base/loop_jobs.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/engine.h"

namespace tarnwick::base {

bool RunOnLoops(std::vector<LoopJob> jobs, std::chrono::steady_clock::time_point deadline) {
  struct Left {
    std::mutex mutex;  // guards n
    std::condition_variable done;
    size_t n = 0;
  };
  auto left = std::make_shared<Left>();
  const bool wait = !Engine::InLoopThread();
  for (auto& job : jobs) {
    if (job.loop->InLoopThread()) {
      job.run();
      continue;
    }
    {
      std::lock_guard lock(left->mutex);
      ++left->n;
    }
    job.loop->Post([left, run = std::move(job.run)] {
      run();
      std::lock_guard lock(left->mutex);
      if (--left->n == 0) left->done.notify_all();
    });
  }
  if (!wait) return true;
  std::unique_lock lock(left->mutex);
  return left->done.wait_until(lock, deadline, [&] { return left->n == 0; });
}

}  // namespace tarnwick::base
