// The process-wide logger. Every line starts with the local date and time
// "2022/07/18 08:30:00 " and ends with a line end; it is handed to the
// in-memory log and to standard output in one piece. Callable from any
// thread; lines never interleave.
#pragma once

#include <string>
#include <string_view>

#include "core/format.h"

namespace tarnwick::core {

// Writes one already formatted message as a log line.
void LogLine(std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}

// Where complete lines go besides standard output (the in-memory log).
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);
// Tests silence standard output with this; lines still reach the sink.
void SetLogToStdout(bool on);

}  // namespace tarnwick::core
