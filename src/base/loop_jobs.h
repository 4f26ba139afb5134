// Work handed to the relay's loops by StartProxy/StopProxy, which run on
// other threads: each job runs on its own loop, and the caller waits until
// all have run, for at most the one stop limit both relays share. On a loop
// thread (a proxy stopped from inside the relay) the jobs of that loop run
// at once and nothing waits for the others, which may need this thread.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/relay_loop.h"

namespace tarnwick::base {

// How long StopProxy waits for the loops to close a proxy's sockets and
// connections.
inline constexpr std::chrono::seconds kStopWait{10};

struct LoopJob {
  RelayLoop* loop;
  std::function<void()> run;
};

// True when every job ran before the deadline.
bool RunOnLoops(std::vector<LoopJob> jobs, std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::base
