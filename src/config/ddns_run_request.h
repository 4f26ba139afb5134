// Passes of single DNS tasks asked for by the admin ("update now"). The
// update loop owns every pass and runs on the main thread; a request only
// queues the task's key here and waits for the loop to serve it between its
// own passes, so a task never has two passes under way at once and the
// loop's pause after a pass keeps its length.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarnwick::config {

// The admin side: queues a pass of task `key` and waits for its outcome at
// most `wait`. kErrDDNSRunQueued when the loop has not got to it by then
// (it stays queued and runs all the same).
inline constexpr int kErrDDNSRunQueued = EINPROGRESS;
core::Status RequestDDNSTaskRun(const std::string& key, std::chrono::nanoseconds wait);

// The loop's side. A request taken with WaitForDDNSRunRequest must be
// answered with DDNSRunRequestDone.
struct DDNSRunRequest {
  uint64_t Ticket = 0;
  std::string Key;
};
// The oldest queued request, waiting for one until `deadline`; nullopt once
// the deadline passed without one.
std::optional<DDNSRunRequest> WaitForDDNSRunRequest(std::chrono::steady_clock::time_point deadline);
void DDNSRunRequestDone(uint64_t ticket, core::Status outcome);

}  // namespace tarnwick::config
