// Test programs only: collects the logger's lines while it lives (standard
// output silenced meanwhile). One at a time per process.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tarnwick::util::testing {

class LogCapture {
 public:
  LogCapture() {
    clear();
    core::SetLogToStdout(false);
    core::SetLogSink(&LogCapture::sink);
  }
  ~LogCapture() {
    core::SetLogSink(nullptr);
    core::SetLogToStdout(true);
  }
  // The lines so far without the date prefix ("2022/07/18 08:30:00 ") and
  // the line end.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // Lines holding `part`.
  size_t Count(std::string_view part) const {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  void Clear() { clear(); }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void clear() {
    std::lock_guard lock(mutex());
    lines().clear();
  }
  static void sink(core::LogLevel, std::string_view line) {
    std::string l(line.size() > 20 ? line.substr(20) : line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    std::lock_guard lock(mutex());
    lines().push_back(std::move(l));
  }
};

}  // namespace tarnwick::util::testing
