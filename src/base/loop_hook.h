// The loop hook: lets a relay loop's thread block in the loop's own epoll
// set (loop_set.h) instead of in Asio's reactor, so that a relay event costs
// one epoll_wait and reaches its handler without passing through Asio
// (3 system calls per relayed message instead of 5). Asio's reactor is a
// member of that set, as one level-triggered descriptor; when it is
// readable the reactor is run without blocking, and Asio's handlers,
// timers and posts go on as usual on the same thread.
//
// It replaces the task Asio's scheduler blocks in, which Asio keeps
// private (two members of Boost 1.81's scheduler and epoll reactor, reached
// through explicit instantiation). What it assumes of Asio, beyond those
// two members being there:
//   1. the reactor keeps its timers in a timerfd inside its own epoll set,
//      so that a timer's expiry makes the reactor's descriptor readable (the
//      hook blocks without a timeout of the reactor's choosing);
//   2. posts from other threads and stop() interrupt the task through the
//      reactor's interrupter, which also makes that descriptor readable;
//   3. the hook is installed before any I/O object of the context exists
//      (the scheduler takes its task when the first one is made);
//   4. nobody calls notify_fork() on the loops' contexts.
// Assumptions 1 and 2 are checked at the start of every loop (a timer and a
// post from another thread must both arrive within a second); a loop that
// fails the check logs once and bypasses the hook, running on Asio's
// public API from then on. A build with TARNWICK_ASIO_PUBLIC_ONLY leaves
// the hook out altogether: every loop then runs on the public API.
//
// The hooked wait also polls the set for a short, adaptive time before it
// blocks (loop_poll.h); a loop on Asio's public API always blocks at once.
#pragma once

#include <boost/asio/io_context.hpp>

#include "base/loop_poll.h"
#include "base/loop_set.h"

namespace tarnwick::base {

class LoopHook;

// Makes the scheduler of a fresh context block in set.epfd. Null when this
// build uses Asio's public API only. Before the loop's thread runs.
LoopHook* InstallLoopHook(boost::asio::io_context& ctx, LoopSet& set);

// From its next wake-up on, the loop blocks in Asio's reactor as if no hook
// were installed, and the reactor leaves set.epfd (which Asio may then
// watch). Any thread; wakes the loop.
void BypassLoopHook(LoopHook* hook);

// How the loop's waits have polled before blocking (loop_poll.h); all
// zero without a hook. Any thread.
LoopPollStats ReadLoopPoll(const LoopHook* hook);

// True when a post from another thread and a timer both reach the loop
// (running on its thread) within `limit`. Not on the loop's thread.
bool LoopAnswers(boost::asio::io_context& ctx, std::chrono::milliseconds limit);

}  // namespace tarnwick::base
