#include "base/engine.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

namespace tarnwick::base {
namespace {

namespace net = boost::asio;

struct Loops {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

std::once_flag startOnce;
// Set once under startOnce and never destroyed: loop threads run until the
// process ends, so the contexts must outlive static destruction.
std::atomic<Loops*> loops{nullptr};
std::atomic<unsigned> nextLoop{0};
thread_local bool onLoopThread = false;

void startLoops(int n) {
  if (n <= 0) n = ProcessorCount();
  RaiseFileLimit();
  // splice(2) has no MSG_NOSIGNAL: a peer that went away must show up as
  // EPIPE on the write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto* l = new Loops();
  for (int i = 0; i < n; ++i) {
    l->contexts.push_back(std::make_unique<net::io_context>(1));
    l->guards.push_back(net::make_work_guard(*l->contexts.back()));
  }
  for (int i = 0; i < n; ++i) {
    net::io_context* ctx = l->contexts[i].get();
    l->threads.emplace_back([ctx] {
      onLoopThread = true;
      for (;;) {
        ctx->run();  // returns only if the work guard were reset
        ctx->restart();
      }
    });
    l->threads.back().detach();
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

int Engine::ThreadCount() { return static_cast<int>(get().contexts.size()); }

net::io_context& Engine::Context(int i) { return *get().contexts.at(i); }

net::io_context& Engine::Next() {
  Loops& l = get();
  const unsigned i = nextLoop.fetch_add(1, std::memory_order_relaxed);
  return *l.contexts[i % l.contexts.size()];
}

int Engine::NextIndex() {
  Loops& l = get();
  const unsigned i = nextLoop.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(i % l.contexts.size());
}

bool Engine::InLoopThread() { return onLoopThread; }

long RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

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
