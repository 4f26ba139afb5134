#include "base/engine.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/executor_work_guard.hpp>

#if !defined(BOOST_ASIO_HAS_EPOLL) || !defined(BOOST_ASIO_HAS_TIMERFD) || \
    defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the loops expect Asio's epoll reactor with timerfd timers"
#endif

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
namespace detail = boost::asio::detail;

// Two members Asio keeps private: the scheduler's factory for the task it
// blocks in, and the reactor's epoll descriptor. Explicit instantiation is
// exempt from access checks, which makes them reachable without touching
// the headers; a Boost upgrade that renames them fails to compile here.
template <class Tag, typename Tag::type Member>
struct Expose {
  friend typename Tag::type member(Tag) { return Member; }
};
struct SchedulerGetTask {
  using type = detail::scheduler::get_task_func_type detail::scheduler::*;
  friend type member(SchedulerGetTask);
};
struct ReactorEpollFd {
  using type = int detail::epoll_reactor::*;
  friend type member(ReactorEpollFd);
};
template struct Expose<SchedulerGetTask, &detail::scheduler::get_task_>;
template struct Expose<ReactorEpollFd, &detail::epoll_reactor::epoll_fd_>;

// What a loop's scheduler runs when it has no handlers to run: one
// epoll_wait on the loop's own set, which holds the relay's sockets and
// Asio's reactor (as its epoll descriptor, level-triggered). Relay events go
// straight to the loop's handler; the reactor is asked for its events only
// when its descriptor is readable, so a relayed message costs one wait and
// no re-arming. Interrupts (posts from other threads, stop) go through the
// reactor's interrupter, which makes its descriptor readable. Timers need
// nothing more: the reactor keeps them in a timerfd in its set.
//
// run() is called on the loop's thread only; interrupt() from any thread.
class LoopTask final : public detail::execution_context_service_base<LoopTask>,
                       public detail::scheduler_task {
 public:
  explicit LoopTask(net::execution_context& ctx)
      : detail::execution_context_service_base<LoopTask>(ctx),
        reactor_(net::use_service<detail::epoll_reactor>(ctx)),
        epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kReactorData;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, reactor_.*member(ReactorEpollFd{}), &ev);
  }

  bool AddWatch(int fd, Engine::Watch* w) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Engine::kReservedEventBit | reinterpret_cast<uintptr_t>(w);
    return ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  // Makes the scheduler of ctx (fresh, its task not made yet) block here.
  static LoopTask& Install(net::io_context& ctx) {
    auto& sched = net::use_service<detail::scheduler>(ctx);
    sched.*member(SchedulerGetTask{}) = [](net::execution_context& c) -> detail::scheduler_task* {
      return &net::use_service<LoopTask>(c);
    };
    LoopTask& task = net::use_service<LoopTask>(ctx);
    task.reactor_.init_task();  // the scheduler takes this task now
    return task;
  }

  int epfd() const { return epfd_; }

  void SetHandler(Engine::EventHandler h, void* owner) {
    owner_.store(owner, std::memory_order_relaxed);
    handler_.store(h, std::memory_order_release);
  }

  void run(long usec, detail::op_queue<detail::scheduler_operation>& ops) override {
    const int timeout = usec == 0 ? 0 : usec < 0 ? -1 : static_cast<int>((usec - 1) / 1000 + 1);
    epoll_event events[kEvents];
    const int n = ::epoll_wait(epfd_, events, kEvents, timeout);
    bool reactorReady = false;
    int relay = 0, watches = 0;
    Engine::Watch* ready[kEvents];
    for (int k = 0; k < n; ++k) {
      const uint64_t data = events[k].data.u64;
      if (data == kReactorData) {
        reactorReady = true;
      } else if (data & Engine::kReservedEventBit) {
        ready[watches++] = reinterpret_cast<Engine::Watch*>(
            static_cast<uintptr_t>(data & ~Engine::kReservedEventBit));
      } else {
        events[relay++] = events[k];
      }
    }
    if (relay > 0) {
      if (auto h = handler_.load(std::memory_order_acquire)) {
        h(owner_.load(std::memory_order_relaxed), events, relay);
      }
    }
    for (int k = 0; k < watches; ++k) ready[k]->Ready();
    if (reactorReady) reactor_.run(0, ops);
  }

  void interrupt() override { reactor_.interrupt(); }

  void shutdown() override {}

 private:
  static constexpr int kEvents = 256;
  // Pointers never have all bits set.
  static constexpr uint64_t kReactorData = ~uint64_t{0};

  detail::epoll_reactor& reactor_;
  const int epfd_;
  std::atomic<Engine::EventHandler> handler_{nullptr};
  std::atomic<void*> owner_{nullptr};
};

struct Loops {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  std::vector<LoopTask*> tasks;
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
    l->tasks.push_back(&LoopTask::Install(*l->contexts.back()));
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

int Engine::LoopEpoll(int i) { return get().tasks.at(i)->epfd(); }

void Engine::SetEventHandler(int i, EventHandler handler, void* owner) {
  get().tasks.at(i)->SetHandler(handler, owner);
}

bool Engine::AddWatch(net::io_context& ctx, int fd, Watch* watch) {
  for (LoopTask* t : get().tasks) {
    if (&t->context() == &ctx) return t->AddWatch(fd, watch);
  }
  return false;
}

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
