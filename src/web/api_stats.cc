#include "web/api_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "core/format.h"
#include "fileutils/fileutils.h"

namespace tarnwick::web {
namespace {

std::optional<std::string> readFile(const char* path) {
  auto text = fileutils::ReadTextFromFile(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    if (j < s.size() && s[j] == '\n') break;
    i = j;
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The value of a "Key:   123 kB" line of /proc/meminfo or /proc/self/status.
std::optional<int64_t> keyedValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
        line[key.size()] != ':') {
      continue;
    }
    const auto f = splitFields(line.substr(key.size() + 1));
    int64_t v = 0;
    if (f.empty() || !parseNumber(f[0], v)) return std::nullopt;
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string formatFileSize(int64_t size) {
  const double s = static_cast<double>(size);
  constexpr double k = 1024.0;
  if (size < 1024) return core::Sprintf("%.2fB", s);
  if (s < k * k) return core::Sprintf("%.2fKB", s / k);
  if (s < k * k * k) return core::Sprintf("%.2fMB", s / (k * k));
  if (s < k * k * k * k) return core::Sprintf("%.2fGB", s / (k * k * k));
  return core::Sprintf("%.2fTB", s / (k * k * k * k));
}

std::optional<HostMemory> ParseMemInfo(std::string_view meminfo) {
  const auto total = keyedValue(meminfo, "MemTotal");
  const auto free = keyedValue(meminfo, "MemFree");
  if (!total || !free) return std::nullopt;
  const int64_t buffers = keyedValue(meminfo, "Buffers").value_or(0);
  const int64_t cached = keyedValue(meminfo, "Cached").value_or(0);
  HostMemory m;
  m.total = *total;
  m.free = *free;
  m.used = *total - *free - buffers - cached;
  if (m.used < 0) m.used = 0;
  return m;
}

std::optional<HostMemory> GetHostMemory() {
  const auto text = readFile("/proc/meminfo");
  if (!text) return std::nullopt;
  return ParseMemInfo(*text);
}

std::optional<CpuTimes> ParseProcStatCpu(std::string_view procStat) {
  if (procStat.substr(0, 4) != "cpu ") return std::nullopt;
  const auto f = splitFields(procStat.substr(4));
  // user nice system idle iowait irq softirq steal [guest guest_nice];
  // guest time is already part of user and nice.
  if (f.size() < 4) return std::nullopt;
  uint64_t v[8] = {};
  for (size_t i = 0; i < 8 && i < f.size(); ++i) {
    if (!parseNumber(f[i], v[i])) return std::nullopt;
  }
  CpuTimes t;
  for (uint64_t x : v) t.total += x;
  t.busy = t.total - v[3] - v[4];
  return t;
}

std::optional<CpuTimes> ReadProcStatCpu() {
  const auto text = readFile("/proc/stat");
  if (!text) return std::nullopt;
  return ParseProcStatCpu(*text);
}

double CpuPercentBetween(const CpuTimes& a, const CpuTimes& b) {
  if (b.total <= a.total) return 0.0;
  const double busy = b.busy >= a.busy ? static_cast<double>(b.busy - a.busy) : 0.0;
  const double p = busy / static_cast<double>(b.total - a.total) * 100.0;
  return p > 100.0 ? 100.0 : p;
}

std::optional<double> GetCpuPercent() {
  const auto a = ReadProcStatCpu();
  if (!a) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto b = ReadProcStatCpu();
  if (!b) return std::nullopt;
  return CpuPercentBetween(*a, *b);
}

int64_t GetCurrentProcessMem() {
  const auto text = readFile("/proc/self/statm");
  if (!text) return 0;
  const auto f = splitFields(*text);
  int64_t pages = 0;
  if (f.size() < 2 || !parseNumber(f[1], pages)) return 0;
  return pages * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

double GetCurrentProcessCPUPrecent() {
  const auto stat = readFile("/proc/self/stat");
  const auto uptime = readFile("/proc/uptime");
  if (!stat || !uptime) return 0;
  // The command name in parentheses may itself hold blanks or ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  const auto f = splitFields(std::string_view(*stat).substr(close + 1));
  // f[0] is field 3 (state): field n sits at f[n - 3].
  auto field = [&](size_t n, uint64_t& out) { return f.size() > n - 3 && parseNumber(f[n - 3], out); };
  uint64_t utime = 0, stime = 0, start = 0, blkio = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start)) return 0;
  field(42, blkio);  // absent on old kernels
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto up = splitFields(*uptime);
  if (up.empty() || hz <= 0) return 0;
  double upSeconds = 0;
  if (!parseNumber(up[0], upSeconds)) return 0;
  const double elapsed = upSeconds - static_cast<double>(start) / hz;
  if (elapsed <= 0) return 0;
  return static_cast<double>(utime + stime + blkio) / hz / elapsed * 100.0;
}

std::optional<ProcessTimes> GetProcessTimes() {
  const auto stat = readFile("/proc/self/stat");
  const auto host = readFile("/proc/stat");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (!stat || !host || hz <= 0) return std::nullopt;
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const auto f = splitFields(std::string_view(*stat).substr(close + 1));
  auto field = [&](size_t n, uint64_t& out) { return f.size() > n - 3 && parseNumber(f[n - 3], out); };
  uint64_t utime = 0, stime = 0, start = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start)) return std::nullopt;
  // "btime <seconds>": the boot time, which the start's ticks count from.
  const std::string_view text = *host;
  const size_t at = text.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  const auto b = splitFields(text.substr(at + 1));
  uint64_t boot = 0;
  if (b.size() < 2 || !parseNumber(b[1], boot)) return std::nullopt;
  return ProcessTimes{static_cast<double>(utime + stime) / hz,
                      static_cast<double>(boot) + static_cast<double>(start) / hz};
}

std::optional<int64_t> CountOpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::nullopt;
  int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the listing's own descriptor
}

int64_t GetLiveTaskCount() {
  int64_t threads = 0;
  if (const auto text = readFile("/proc/self/status")) {
    threads = keyedValue(*text, "Threads").value_or(0);
  }
  return threads + base::liveRelayTasks.load(std::memory_order_relaxed);
}

}  // namespace tarnwick::web
