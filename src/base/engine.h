// The relay's event loops.
//
// Threading: the relay runs on a fixed set of loop threads, one per
// processor unless Engine::Start says otherwise, each running its own
// RelayLoop (relay_loop.h) and nothing else. Nothing in the relay makes an
// OS thread per proxy or per connection (only the lookup pool,
// lookup_pool.h, adds a few threads while targets given by host name are
// looked up, and those never touch a loop's state; they post their results
// back). Whatever is bound to one loop runs on one thread, in order,
// without locks: sockets (through the loop's RelayPoller, relay_poller.h),
// timers and posts alike. Cross-thread state (counters, limits, connection
// tables) is atomics or short mutexes; see the proxies.
//
// The loops start lazily on first use or by Start(n); they run for the rest
// of the process and are never joined. All functions may be called from any
// thread.
#pragma once

#include "base/relay_loop.h"

namespace tarnwick::base {

class Engine {
 public:
  // Starts n loops (n <= 0: one per processor available to the process),
  // fewer when the open-files limit leaves little room above the admin
  // server's reserve (descriptors.h), one at least. A loop that cannot be
  // made (no descriptor left) throws std::system_error; what was
  // made is closed again and the next call or use tries anew.
  // Only the first call, or the first use, decides; later calls return
  // false and change nothing. Also raises the open-file limit and makes a
  // write to a closed socket an error instead of a fatal signal.
  static bool Start(int n = 0);
  static int ThreadCount();
  // Loop i (0 <= i < ThreadCount()).
  static RelayLoop& Loop(int i);
  // True on one of the loop threads (blocking there would stall the loop).
  static bool InLoopThread();
};

// Raises the soft open-file limit to the hard limit; returns the soft limit
// now in force. The loops, when they start, raise it further for the global
// connection limit then in force (RaiseFileLimitFor in descriptors.h).
long RaiseFileLimit();

// Processors this process may run on (affinity mask), at least 1.
int ProcessorCount();

}  // namespace tarnwick::base
