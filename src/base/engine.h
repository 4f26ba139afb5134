// The relay's event loops.
//
// Threading: the relay runs on a fixed set of loop threads, one per
// processor unless Engine::Start says otherwise, each running its own
// io_context with a concurrency hint of 1. Nothing in the relay makes an OS
// thread per proxy or per connection (only Asio's resolver adds a thread to
// a loop that resolves a host name). An io_context's executor is therefore
// a strand by itself: whatever is bound to one loop runs on one thread, in
// order, without locks.
//
// A TCP proxy listens with a group of sockets sharing its port
// (SO_REUSEPORT), one per loop up to eight; the kernel spreads new
// connections over the group, and each connection is relayed on the loop
// that accepted it, its two sockets registered edge-triggered in that
// loop's own epoll set (see tcp_proxy.cc). That set is the one the loop
// thread blocks in: Asio's reactor is a member of it, so a relay socket's
// event costs one epoll_wait and reaches its handler without passing
// through Asio, while Asio's handlers still run on the same thread. UDP proxies place their workers on
// loops with Next() or Context(i). Cross-thread state (counters, limits, connection
// tables) is atomics or short mutexes; see the proxies.
//
// The loops start lazily on first use or by Start(n); they run for the rest
// of the process and are never joined. All functions may be called from any
// thread.
#pragma once

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace tarnwick::base {

class Engine {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // Starts n loops (n <= 0: one per processor available to the process).
  // Only the first call, or the first use, decides; later calls return
  // false and change nothing. Also raises the open-file limit and makes a
  // write to a closed socket an error instead of a fatal signal.
  static bool Start(int n = 0);
  static int ThreadCount();
  // Loop i (0 <= i < ThreadCount()).
  static boost::asio::io_context& Context(int i);
  // The next loop, round robin, and the index of the next loop.
  static boost::asio::io_context& Next();
  static int NextIndex();
  static Executor NextExecutor() { return Next().get_executor(); }
  // A strand on the next loop, for code written against strands; with one
  // thread per loop it orders nothing more than the loop already does.
  static boost::asio::strand<Executor> NewStrand() {
    return boost::asio::make_strand(NextExecutor());
  }
  // True on one of the loop threads (blocking there would stall the loop).
  static bool InLoopThread();

  // Loop i's own epoll set. Descriptors added to it (with data that has
  // kReservedEventBit clear) are reported, a batch at a time, to the handler
  // set for the loop, on the loop's thread; the handler may post to the
  // loop, and those handlers run before the loop blocks again.
  using EventHandler = void (*)(void* owner, const epoll_event* events, int n);
  static constexpr uint64_t kReservedEventBit = uint64_t{1} << 63;
  static int LoopEpoll(int i);
  // Set once per loop, before the first descriptor is added to its set.
  static void SetEventHandler(int i, EventHandler handler, void* owner);

  // A descriptor (typically an epoll set of its own) watched for input by
  // the set of the loop `ctx` is, level-triggered: Ready() runs on that
  // loop's thread after each wake-up that finds it readable. It leaves the
  // set by being closed, and the watch must live until then. False when
  // ctx is not one of the loops (or the descriptor cannot be added).
  class Watch {
   public:
    virtual void Ready() = 0;

   protected:
    ~Watch() = default;
  };
  static bool AddWatch(boost::asio::io_context& ctx, int fd, Watch* watch);
};

// Raises the soft open-file limit to the hard limit; returns the soft limit
// now in force.
long RaiseFileLimit();

// Processors this process may run on (affinity mask), at least 1.
int ProcessorCount();

}  // namespace tarnwick::base
