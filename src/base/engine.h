// The relay's event loops.
//
// Threading: the relay runs on a fixed set of loop threads, one per
// processor unless Engine::Start says otherwise, each running its own
// io_context with a concurrency hint of 1. Nothing in the relay makes an OS
// thread per proxy or per connection (only the lookup pool, lookup_pool.h,
// adds a few threads while targets given by host name are looked up, and
// those never touch a loop's state). An io_context's executor is therefore
// a strand by itself: whatever is bound to one loop runs on one thread, in
// order, without locks.
//
// Each loop has an epoll set of its own (loop_set.h) that holds the relay's
// sockets; their events reach the relay through the loop's RelayPoller
// without passing through Asio. With the loop hook (loop_hook.h) the loop
// thread blocks in that set, Asio's reactor being one member of it; without
// it (a failed check at start, or a build on Asio's public API only) Asio's
// reactor watches the set. Asio's handlers run on the same thread either
// way. Cross-thread state (counters, limits, connection tables) is atomics
// or short mutexes; see the proxies.
//
// The loops start lazily on first use or by Start(n); they run for the rest
// of the process and are never joined. All functions may be called from any
// thread.
#pragma once

#include <sys/epoll.h>

#include <boost/asio/io_context.hpp>

namespace tarnwick::base {

class Engine {
 public:
  // Starts n loops (n <= 0: one per processor available to the process),
  // fewer when the open-files limit leaves little room above the admin
  // server's reserve (descriptors.h), one at least. A loop that cannot be
  // made (no descriptor left) throws boost::system::system_error; what was
  // made is closed again and the next call or use tries anew.
  // Only the first call, or the first use, decides; later calls return
  // false and change nothing. Also raises the open-file limit and makes a
  // write to a closed socket an error instead of a fatal signal.
  static bool Start(int n = 0);
  static int ThreadCount();
  // Loop i (0 <= i < ThreadCount()).
  static boost::asio::io_context& Context(int i);
  // True on one of the loop threads (blocking there would stall the loop).
  static bool InLoopThread();

  // Loop i's own epoll set. Descriptors added to it (with data that has
  // kReservedEventBit clear) are reported, a batch at a time, to the handler
  // set for the loop, on the loop's thread; the handler may post to the
  // loop, and those handlers run before the loop blocks again. Relay code
  // joins it through its RelayPoller (relay_poller.h), the one way in.
  using EventHandler = void (*)(void* owner, const epoll_event* events, int n);
  static constexpr uint64_t kReservedEventBit = uint64_t{1} << 63;
  static int LoopEpoll(int i);
  // Set once per loop, before the first descriptor is added to its set.
  static void SetEventHandler(int i, EventHandler handler, void* owner);
  // True when loop i's thread blocks in its own set (the loop hook); false
  // when it runs on Asio's public API, its set watched by Asio's reactor.
  static bool LoopHooked(int i);
};

// Raises the soft open-file limit to the hard limit; returns the soft limit
// now in force. The loops, when they start, raise it further for the global
// connection limit then in force (RaiseFileLimitFor in descriptors.h).
long RaiseFileLimit();

// Processors this process may run on (affinity mask), at least 1.
int ProcessorCount();

}  // namespace tarnwick::base
