// Host and process figures measured in the background, so the status page
// answers at once instead of holding a handler thread for a one-second CPU
// measurement. One sampler thread per process, started by the admin server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "web/api_stats.h"

namespace tarnwick::web {

struct StatusSample {
  HostMemory memory;
  double hostCPU = 0;     // percent over the last period, all processors
  double processCPU = 0;  // percent since the process started
  int64_t processMemory = 0;
  int64_t tasks = 0;
};

// Starts the sampler once per process (later calls change nothing). The
// first sample is there one period after the start.
void StartStatusSampler(std::chrono::milliseconds period = std::chrono::seconds(2));

// The newest sample; nullopt before the first one (or without a sampler).
std::optional<StatusSample> LatestStatusSample();

}  // namespace tarnwick::web
