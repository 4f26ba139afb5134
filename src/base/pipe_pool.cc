#include "base/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/descriptors.h"
#include "base/testing/seams.h"

namespace tarnwick::base {
namespace {

std::atomic<int> pipesOpen{0};
std::atomic<int> pipeLimitForTest{-1};

void closePipe(Pipe& p) {
  ::close(p.r);
  ::close(p.w);
  p = Pipe{};
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

struct IdlePipes {
  std::vector<Pipe> pipes;
  ~IdlePipes() {
    for (auto& p : pipes) closePipe(p);
  }
};
thread_local IdlePipes idlePipes;

int cap() {
  const int testLimit = pipeLimitForTest.load(std::memory_order_relaxed);
  return testLimit >= 0 ? testLimit : MaxPipes();
}

}  // namespace

int MaxPipes() {
  static const int limit = [] {
    const long files = DescriptorLimit();
    return static_cast<int>(std::clamp<long>(files < 0 ? 1 << 20 : files / 32, 8, 512));
  }();
  return limit;
}

int PipesOpen() { return pipesOpen.load(std::memory_order_relaxed); }

bool TakePipe(Pipe& p) {
  auto& idle = idlePipes.pipes;
  if (!idle.empty() && pipesOpen.load(std::memory_order_relaxed) <= cap()) {
    p = idle.back();
    idle.pop_back();
    return true;
  }
  if (pipesOpen.fetch_add(1, std::memory_order_relaxed) >= cap()) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    pipesOpen.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  p.r = fds[0];
  p.w = fds[1];
  if (InDescriptorReserve(p.w)) {
    closePipe(p);
    return false;
  }
  return true;
}

void ReleasePipe(Pipe& p, bool empty) {
  if (!p.valid()) return;
  if (empty && idlePipes.pipes.size() < kIdlePipesPerThread) {
    idlePipes.pipes.push_back(p);
    p = Pipe{};
    return;
  }
  closePipe(p);
}

void SetPipeLimitForTest(int n) { pipeLimitForTest.store(n, std::memory_order_relaxed); }

}  // namespace tarnwick::base
