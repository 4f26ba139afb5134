#include "core/web_logs.h"

#include <deque>
#include <mutex>

#include "core/format.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/testing/seams.h"

namespace tarnwick::core {
namespace {

struct WebLogs {
  std::mutex mutex;
  int64_t preTimeStamp = 0;    // nanosecond time of the previous line
  int64_t timeStampIndex = 0;  // earlier lines in a row with that same time
  std::deque<WebLog> list;
};

WebLogs& logs() {
  static WebLogs* w = new WebLogs;  // outlives every thread that may still log
  return *w;
}

std::string& startTime() {
  static std::string s;
  return s;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

void sinkToWebLogs(LogLevel level, std::string_view line) { WebLogsWrite(line, level); }

}  // namespace

size_t WebLogsWrite(std::string_view line, LogLevel level) {
  auto& w = logs();
  std::lock_guard lock(w.mutex);
  const int64_t n = NowNanos();
  const std::string_view message = trim(line.size() > 20 ? line.substr(20) : std::string_view{});
  WebLog entry;
  entry.Log = Sprintf("%s %s", LocalTimeText(n / 1'000'000'000), message);
  w.timeStampIndex = (n == w.preTimeStamp) ? w.timeStampIndex + 1 : 0;
  entry.Timestamp = n + w.timeStampIndex;
  entry.Level = level;
  w.list.push_back(std::move(entry));
  w.preTimeStamp = n;
  while (w.list.size() > kWebLogCapacity) w.list.pop_front();
  return line.size();
}

std::vector<WebLog> WebLogsSince(int64_t after) {
  auto& w = logs();
  std::lock_guard lock(w.mutex);
  std::vector<WebLog> out;
  for (const auto& e : w.list) {
    if (e.Timestamp > after) out.push_back(e);
  }
  return out;
}

void WebLogsResetForTest() {
  auto& w = logs();
  std::lock_guard lock(w.mutex);
  w.list.clear();
  w.preTimeStamp = 0;
  w.timeStampIndex = 0;
}

void SetupLogPipeline() {
  SetLogSink(&sinkToWebLogs);
  startTime() = std::to_string(NowNanos());
}

const std::string& StartTimeText() { return startTime(); }

}  // namespace tarnwick::core
