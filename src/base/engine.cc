#include "base/engine.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <pthread.h>
#include <system_error>
#include <vector>

#include "base/descriptors.h"
#include "base/globals.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

struct Loops {
  std::vector<std::unique_ptr<RelayLoop>> loops;
};

std::once_flag startOnce;
// Set once under startOnce and never destroyed: loop threads run until the
// process ends, so the loops must outlive static destruction.
std::atomic<Loops*> loops{nullptr};
thread_local bool onLoopThread = false;

constexpr long kDescriptorsPerLoop = RelayLoop::kDescriptors;

// At a low open-files limit the loops alone could take what the relay's
// sockets and the admin server's reserve need (or more than there is):
// they take at most half of what lies above the reserve, and one at least.
int loopsWithin(long limit, int wanted) {
  if (limit < 0) return wanted;  // unlimited
  const long room = (limit - kReservedDescriptors) / (2 * kDescriptorsPerLoop);
  return static_cast<int>(std::clamp<long>(room, 1, wanted));
}

void startLoops(int n) {
  if (n <= 0) n = ProcessorCount();
  n = loopsWithin(RaiseFileLimitFor(globalMaxConnections.load(std::memory_order_relaxed)), n);
  // splice(2) has no MSG_NOSIGNAL: a peer that went away must show up as
  // EPIPE on the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Owned here until every loop is made: a failure (no descriptor left for
  // a loop) closes what was made, and a later first use tries again.
  auto owned = std::make_unique<Loops>();
  Loops* l = owned.get();
  for (int i = 0; i < n; ++i) {
    auto loop = RelayLoop::Make();
    if (!loop.ok()) throw std::system_error(loop.error().Code(), std::generic_category(), loop.error().Message());
    l->loops.push_back(std::move(*loop));
  }
  owned.release();  // the loop threads use it until the process ends
  for (size_t i = 0; i < l->loops.size(); ++i) {
    RelayLoop* loop = l->loops[i].get();
    std::thread([loop, i] {
      onLoopThread = true;
      // Named, so that top -H and the benchmarks can tell the loops apart.
      char name[16];
      std::snprintf(name, sizeof name, "tw-loop-%zu", i);
      ::pthread_setname_np(::pthread_self(), name);
      for (;;) loop->Run();  // returns only if someone stopped it
    }).detach();
  }
  loops.store(l, std::memory_order_release);
}

Loops& get() {
  Loops* l = loops.load(std::memory_order_acquire);
  if (l == nullptr) {
    std::call_once(startOnce, startLoops, 0);
    l = loops.load(std::memory_order_acquire);
  }
  return *l;
}

}  // namespace

bool Engine::Start(int n) {
  bool started = false;
  std::call_once(startOnce, [&] {
    startLoops(n);
    started = true;
  });
  return started;
}

int Engine::ThreadCount() { return static_cast<int>(get().loops.size()); }

RelayLoop& Engine::Loop(int i) { return *get().loops.at(static_cast<size_t>(i)); }

bool Engine::InLoopThread() { return onLoopThread; }

long RaiseFileLimit() { return RaiseFileLimitFor(0, false); }

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

}  // namespace tarnwick::base
