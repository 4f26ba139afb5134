#include "base/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/descriptors.h"
#include "base/testing/seams.h"

namespace tarnwick::base {
namespace {

std::atomic<int> pipesOpen{0};
std::atomic<int> largePipes{0};  // pipes enlarged to kPipeBytes, open
std::atomic<int> pipeLimitForTest{-1};

void closePipe(Pipe& p) {
  ::close(p.r);
  ::close(p.w);
  if (p.large) largePipes.fetch_sub(1, std::memory_order_relaxed);
  p = Pipe{};
  pipesOpen.fetch_sub(1, std::memory_order_relaxed);
}

// A pipe that cannot be enlarged (budget, fs.pipe-max-size, privileges)
// keeps its default size: splicing works, in smaller steps.
void enlarge(Pipe& p) {
  if (largePipes.fetch_add(1, std::memory_order_relaxed) >= MaxLargePipes()) {
    largePipes.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  if (::fcntl(p.w, F_SETPIPE_SZ, kPipeBytes) < kPipeBytes) {
    largePipes.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  p.large = true;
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

int MaxLargePipes() {
  static const int limit = [] {
    long softPages = 0;
    if (FILE* f = std::fopen("/proc/sys/fs/pipe-user-pages-soft", "r")) {
      if (std::fscanf(f, "%ld", &softPages) != 1) softPages = 0;
      std::fclose(f);
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const long pagesPerPipe = std::max<long>(1, kPipeBytes / (page > 0 ? page : 4096));
    if (softPages <= 0) return MaxPipes();
    return static_cast<int>(std::min<long>(MaxPipes(), softPages / 4 / pagesPerPipe));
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
  enlarge(p);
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
