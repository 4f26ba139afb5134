#include "web/status_sampler.h"

#include <mutex>
#include <thread>

namespace tarnwick::web {
namespace {

std::mutex sampleMutex;
std::optional<StatusSample> latest;  // guarded by sampleMutex
std::once_flag started;

void run(std::chrono::milliseconds period) {
  std::optional<CpuTimes> before = ReadProcStatCpu();
  for (;;) {
    std::this_thread::sleep_for(period);
    const std::optional<CpuTimes> now = ReadProcStatCpu();
    StatusSample s;
    s.memory = GetHostMemory().value_or(HostMemory{});
    s.hostCPU = before && now ? CpuPercentBetween(*before, *now) : 0.0;
    s.processCPU = GetCurrentProcessCPUPrecent();
    s.processMemory = GetCurrentProcessMem();
    s.tasks = GetLiveTaskCount();
    before = now;
    std::lock_guard lock(sampleMutex);
    latest = s;
  }
}

}  // namespace

void StartStatusSampler(std::chrono::milliseconds period) {
  std::call_once(started, [period] { std::thread(run, period).detach(); });
}

std::optional<StatusSample> LatestStatusSample() {
  std::lock_guard lock(sampleMutex);
  return latest;
}

}  // namespace tarnwick::web
