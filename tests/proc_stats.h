// What the kernel says about a process: open descriptors, threads, resident
// memory and CPU time, read from /proc.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tarnwick::testing {

// Under AddressSanitizer freed memory sits in a quarantine of its own, so a
// process's resident size says nothing about what it holds: memory bounds
// are checked in the release build only (the test and the daemon come from
// the same build).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentSizeMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentSizeMeaningful = false;
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif
#else
inline constexpr bool kResidentSizeMeaningful = true;
#endif

struct ProcStats {
  long fds = -1;
  long sockets = 0, pipes = 0;  // of fds
  long threads = -1;
  long rssKiB = -1;
  double cpuSeconds = -1;  // user plus system
};

inline ProcStats ReadProcStats(pid_t pid) {
  ProcStats s;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (target.rfind("socket:", 0) == 0) ++s.sockets;
    if (target.rfind("pipe:", 0) == 0) ++s.pipes;
  }
  if (!ec) s.fds = n;
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  // Fields 14 and 15 of stat, after the command name in parentheses.
  std::ifstream statFile(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  const size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    s.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return s;
}

inline std::ostream& operator<<(std::ostream& os, const ProcStats& s) {
  return os << "fds " << s.fds << " (sockets " << s.sockets << ", pipes " << s.pipes
            << "), threads " << s.threads << ", RSS " << s.rssKiB
            << " KiB, CPU " << s.cpuSeconds << " s";
}

}  // namespace tarnwick::testing
