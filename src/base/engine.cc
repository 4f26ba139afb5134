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
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "base/descriptors.h"
#include "base/globals.h"
#include "base/loop_hook.h"
#include "base/loop_set.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;

// How long a new loop may take to answer a post and a timer through the
// hook before it runs on Asio's public API instead.
constexpr auto kHookCheckLimit = std::chrono::seconds(1);

// A loop without the hook: Asio's reactor watches the loop's set, and each
// readiness drains it. The wait is re-armed before the drain, so an event
// that arrives during the drain brings a new edge.
class PublicWatch {
 public:
  PublicWatch(net::io_context& ctx, LoopSet& set) : sd_(ctx), set_(set) {
    boost::system::error_code ec;
    sd_.assign(::dup(set.epfd), ec);
  }
  void Start() {
    arm();
    drain();
  }

 private:
  void arm() {
    sd_.async_wait(net::posix::stream_descriptor::wait_read,
                   [this](const boost::system::error_code& ec) {
                     if (ec) return;
                     arm();
                     drain();
                   });
  }
  void drain() {
    for (;;) {
      const int n = ::epoll_wait(set_.epfd, events_, kEvents, 0);
      if (n > 0) set_.Dispatch(events_, n);
      if (n < kEvents) return;
    }
  }

  static constexpr int kEvents = 256;
  net::posix::stream_descriptor sd_;
  LoopSet& set_;
  epoll_event events_[kEvents];
};

struct Loop {
  std::unique_ptr<net::io_context> ctx;
  std::unique_ptr<LoopSet> set;
  LoopHook* hook = nullptr;  // null: the loop runs on Asio's public API
  std::unique_ptr<PublicWatch> watch;
};

struct Loops {
  std::vector<Loop> loops;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
};

std::once_flag startOnce;
// Set once under startOnce and never destroyed: loop threads run until the
// process ends, so the contexts must outlive static destruction.
std::atomic<Loops*> loops{nullptr};
thread_local bool onLoopThread = false;

// Descriptors one loop holds: Asio's reactor, its interrupter and timer,
// the loop's own set, and the hook's wake-up (or the public watch's copy).
constexpr long kDescriptorsPerLoop = 5;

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
  // a context) closes what was made, and a later first use tries again.
  auto owned = std::make_unique<Loops>();
  Loops* l = owned.get();
  l->loops.resize(static_cast<size_t>(n));
  try {
    for (auto& loop : l->loops) {
      loop.ctx = std::make_unique<net::io_context>(1);
      loop.set = std::make_unique<LoopSet>();
      loop.set->epfd = ::epoll_create1(EPOLL_CLOEXEC);
      if (loop.set->epfd < 0) {
        throw boost::system::system_error(errno, boost::system::system_category(), "epoll_create1");
      }
      // Before any I/O object of the context exists.
      loop.hook = InstallLoopHook(*loop.ctx, *loop.set);
      l->guards.push_back(net::make_work_guard(*loop.ctx));
    }
  } catch (...) {
    for (auto& loop : l->loops) {
      if (loop.set && loop.set->epfd >= 0) ::close(loop.set->epfd);
    }
    throw;
  }
  owned.release();  // the loop threads use it until the process ends
  for (size_t i = 0; i < l->loops.size(); ++i) {
    net::io_context* ctx = l->loops[i].ctx.get();
    std::thread([ctx, i] {
      onLoopThread = true;
      // Named, so that top -H and the benchmarks can tell the loops apart.
      char name[16];
      std::snprintf(name, sizeof name, "tw-loop-%zu", i);
      ::pthread_setname_np(::pthread_self(), name);
      for (;;) {
        ctx->run();  // returns only if the work guard were reset
        ctx->restart();
      }
    }).detach();
  }
  for (size_t i = 0; i < l->loops.size(); ++i) {
    Loop& loop = l->loops[i];
    if (loop.hook != nullptr && !LoopAnswers(*loop.ctx, kHookCheckLimit)) {
      static std::atomic<bool> logged{false};
      if (!logged.exchange(true)) {
        core::LogWarnf("relay loop %d: a timer or a post did not arrive through the loop hook; "
                   "running on Asio's public API",
                   static_cast<int64_t>(i));
      }
      BypassLoopHook(loop.hook);
      loop.hook = nullptr;
    }
    if (loop.hook == nullptr) {
      loop.watch = std::make_unique<PublicWatch>(*loop.ctx, *loop.set);
      net::post(*loop.ctx, [w = loop.watch.get()] { w->Start(); });
    }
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

net::io_context& Engine::Context(int i) { return *get().loops.at(i).ctx; }

bool Engine::InLoopThread() { return onLoopThread; }

int Engine::LoopEpoll(int i) { return get().loops.at(i).set->epfd; }

bool Engine::LoopHooked(int i) { return get().loops.at(i).hook != nullptr; }

void Engine::SetEventHandler(int i, EventHandler handler, void* owner) {
  LoopSet& set = *get().loops.at(i).set;
  set.owner.store(owner, std::memory_order_relaxed);
  set.handler.store(handler, std::memory_order_release);
}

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
