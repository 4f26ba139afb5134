#include "web/status_sampler.h"

#include <thread>

#include "core/thread_annotations.h"

namespace tarnwick::web {
namespace {

core::Mutex sampleMutex;
std::optional<StatusSample> latest GUARDED_BY(sampleMutex);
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
    core::MutexLock lock(sampleMutex);
    latest = s;
  }
}

}  // namespace

void StartStatusSampler(std::chrono::milliseconds period) {
  std::call_once(started, [period] { std::thread(run, period).detach(); });
}

std::optional<StatusSample> LatestStatusSample() {
  core::MutexLock lock(sampleMutex);
  return latest;
}

}  // namespace tarnwick::web
