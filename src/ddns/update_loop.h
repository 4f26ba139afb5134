// The DNS update loop: every enabled task, one after another, then a pause,
// for the life of the process. Runs on the main thread; it shares only the
// configuration store with the admin handlers, through
// config/ddns_task_list.h, and holds no lock while a request is under way.
#pragma once

#include <chrono>

namespace tarnwick::ddns {

// Logs the waiting line, sleeps `firstDelay`, then runs a pass and sleeps
// `interval` after its end, forever.
[[noreturn]] void RunTimer(std::chrono::nanoseconds firstDelay, std::chrono::nanoseconds interval);

// One pass over a copy of the task list: each enabled task gets a fresh
// provider, its results are stored and its webhook is called.
void runOnce();

}  // namespace tarnwick::ddns
