#include "core/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it hands
// the service; a child whose output was redirected elsewhere inherits the
// variable, so it counts only while standard output is still that stream.
bool stdoutIsJournalStream() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (v == nullptr) return false;
  uintmax_t dev = 0, ino = 0;
  if (std::sscanf(v, "%ju:%ju", &dev, &ino) != 2) return false;
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

const char* journalPrefix(LogLevel level) {
  switch (level) {
    case LogLevel::kError: return "<3>";
    case LogLevel::kWarning: return "<4>";
    case LogLevel::kInfo: break;
  }
  return "";
}

}  // namespace

bool LogToJournal() {
  static const bool journal = stdoutIsJournalStream();
  return journal;
}

void LogLine(std::string_view message) { LogLine(LogLevel::kInfo, message); }

void LogLine(LogLevel level, std::string_view message) {
  const std::string prefix = LogTimePrefix(NowSeconds());
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  const bool journal = LogToJournal();
  std::lock_guard lock(outputMutex);
  if (auto s = sink.load(std::memory_order_acquire)) s(level, line);
  if (!toStdout.load(std::memory_order_relaxed)) return;
  if (!journal) {
    writeAll(STDOUT_FILENO, line);
    return;
  }
  // One journal entry per line: a message of several lines gets its level
  // on each, and none keeps the time.
  std::string out;
  std::string_view body = std::string_view(line).substr(prefix.size());
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    out += journalPrefix(level);
    out.append(body.substr(0, nl + 1));
    body.remove_prefix(nl + 1);
  }
  writeAll(STDOUT_FILENO, out);
}

void SetLogSink(LogSink s) { sink.store(s, std::memory_order_release); }

void SetLogToStdout(bool on) { toStdout.store(on, std::memory_order_relaxed); }

}  // namespace tarnwick::core
