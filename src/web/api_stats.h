// Host and process figures for the status page, read from /proc. Every
// function is safe to call from any thread; none keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::web {

// "%.2fB", "%.2fKB" ... "%.2fTB" for a byte count; sizes of 1024^5 and
// beyond stay in TB.
std::string formatFileSize(int64_t size);

// Host memory in bytes. used = total - free - buffers - page cache.
struct HostMemory {
  int64_t total = 0;
  int64_t used = 0;
  int64_t free = 0;
};
std::optional<HostMemory> ParseMemInfo(std::string_view meminfo);
std::optional<HostMemory> GetHostMemory();

// Busy and total jiffies of the "cpu" summary line of /proc/stat.
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
std::optional<CpuTimes> ParseProcStatCpu(std::string_view procStat);
// The current "cpu" line of /proc/stat; nullopt when unreadable.
std::optional<CpuTimes> ReadProcStatCpu();
// Host CPU use between two readings, in percent (0 when no time passed).
double CpuPercentBetween(const CpuTimes& a, const CpuTimes& b);
// The host's CPU use over all processors, measured over one second
// (blocks the caller for that second). nullopt when /proc/stat is unreadable.
std::optional<double> GetCpuPercent();

// This process's resident memory in bytes, 0 when it cannot be read.
int64_t GetCurrentProcessMem();
// This process's CPU time (user, system, block-I/O wait) over the wall time
// since it started, times 100; 0 when it cannot be read.
double GetCurrentProcessCPUPrecent();
// This process's CPU time (user and system) and its start, in seconds (the
// start since the Unix epoch), as Prometheus's process families give them.
struct ProcessTimes {
  double cpuSeconds = 0;
  double startTimeSeconds = 0;
};
// From /proc/self/stat and the boot time of /proc/stat; nullopt when unreadable.
std::optional<ProcessTimes> GetProcessTimes();
// Descriptors open in this process; nullopt when /proc/self/fd is unreadable.
std::optional<int64_t> CountOpenDescriptors();
// Live tasks of the process: its threads plus the relay's coroutine tasks.
int64_t GetLiveTaskCount();

}  // namespace tarnwick::web
