#include "web/api_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tarnwick::web {
namespace {

struct SizeCase {
  int64_t size;
  const char* text;
};

TEST(FormatFileSize, StepsBy1024WithTwoDecimals) {
  const SizeCase cases[] = {
      {0, "0.00B"},
      {512, "512.00B"},
      {1023, "1023.00B"},
      {1024, "1.00KB"},
      {1536, "1.50KB"},
      {1024 * 1024 - 1, "1024.00KB"},
      {1024 * 1024, "1.00MB"},
      {1073741824, "1.00GB"},
      {int64_t{1} << 40, "1.00TB"},
      {int64_t{1} << 50, "1024.00TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, formatFileSize(c.size)) << c.size;
}

TEST(HostFigures, MemInfoUsedLeavesOutBuffersAndCache) {
  const char* meminfo =
      "MemTotal:        8000000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    5000000 kB\n"
      "Buffers:          500000 kB\n"
      "Cached:          2500000 kB\n"
      "SwapCached:            0 kB\n";
  const auto m = ParseMemInfo(meminfo);
  ASSERT_TRUE(m);
  EXPECT_EQ(8000000LL * 1024, m->total);
  EXPECT_EQ(1000000LL * 1024, m->free);
  EXPECT_EQ(4000000LL * 1024, m->used);  // SwapCached is not "Cached"
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n"));
}

TEST(HostFigures, ProcStatSummaryLine) {
  const auto t = ParseProcStatCpu("cpu  100 5 50 800 20 3 2 0 7 0\ncpu0 1 1 1 1 1 1 1 1\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(980u, t->total);  // guest time is already inside user
  EXPECT_EQ(160u, t->busy);
  EXPECT_FALSE(ParseProcStatCpu("intr 1 2 3\n"));
}

TEST(HostFigures, LiveReadingsOfThisProcess) {
  EXPECT_GT(GetCurrentProcessMem(), 0);
  EXPECT_GE(GetLiveTaskCount(), 1);  // the main thread at least
  const auto mem = GetHostMemory();
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->total, 0);
  EXPECT_LE(mem->used + mem->free, mem->total);
  const auto cpu = GetCpuPercent();
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);
}

TEST(HostFigures, ProcessCpuShareSinceStart) {
  if (std::getenv("TARNWICK_EMULATOR") != nullptr) {
    // qemu-user writes its own /proc/self/stat for the guest, with the CPU
    // times (utime, stime) always 0, so the share reads 0 whatever it burns.
    GTEST_SKIP() << "process CPU share cannot be read under qemu-user";
  }
  // Burn about 0.2 s of CPU so the share since start cannot round to 0 (a
  // failed read gives 0); threads may add up to 100 per processor.
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < busyUntil) spin = spin + 1;
  const double processCPU = GetCurrentProcessCPUPrecent();
  EXPECT_GT(processCPU, 0.0);
  EXPECT_LE(processCPU, 100.0 * static_cast<double>(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace tarnwick::web
