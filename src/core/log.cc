#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/local_time.h"

namespace tarnwick::core {
namespace {

std::mutex outputMutex;  // one line at a time to the sink and to stdout
std::atomic<LogSink> sink{nullptr};
std::atomic<bool> toStdout{true};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;  // nowhere to report a broken stdout
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = LogTimePrefix(NowSeconds());
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(outputMutex);
  if (auto s = sink.load(std::memory_order_acquire)) s(line);
  if (toStdout.load(std::memory_order_relaxed)) writeAll(STDOUT_FILENO, line);
}

void SetLogSink(LogSink s) { sink.store(s, std::memory_order_release); }

void SetLogToStdout(bool on) { toStdout.store(on, std::memory_order_relaxed); }

}  // namespace tarnwick::core
