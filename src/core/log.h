// The process-wide logger. Every line starts with the local date and time
// "2022/07/18 08:30:00 " and ends with a line end; it is handed to the
// in-memory log and to standard output in one piece. Callable from any
// thread; lines never interleave.
//
// When standard output is the systemd journal's stream (JOURNAL_STREAM names
// its device and inode), the journal keeps its own UTC time, so the lines
// written there carry no time of their own and start with the syslog level
// the journal reads ("<3>" errors, "<4>" warnings; plain lines are info):
// `journalctl -p err` then finds a failed listen or a file that does not
// parse. The in-memory log and a terminal keep the plain form.
#pragma once

#include <string>
#include <string_view>

#include "core/format.h"

namespace tarnwick::core {

enum class LogLevel { kInfo, kWarning, kError };

// Writes one already formatted message as a log line.
void LogLine(std::string_view message);
void LogLine(LogLevel level, std::string_view message);

template <class... Args>
void Logf(std::string_view format, const Args&... args) {
  LogLine(Sprintf(format, args...));
}
// Something went wrong that the program works around (a failed login, a
// DNS update that failed, a dial that failed).
template <class... Args>
void LogWarnf(std::string_view format, const Args&... args) {
  LogLine(LogLevel::kWarning, Sprintf(format, args...));
}
// Something the operator must fix (a port that cannot be opened, a file that
// cannot be read or written).
template <class... Args>
void LogErrorf(std::string_view format, const Args&... args) {
  LogLine(LogLevel::kError, Sprintf(format, args...));
}

// Where complete lines go besides standard output (the in-memory log), with
// the level they were written at.
using LogSink = void (*)(LogLevel level, std::string_view line);
void SetLogSink(LogSink sink);
// Tests silence standard output with this; lines still reach the sink.
void SetLogToStdout(bool on);

// Whether standard output is the journal's stream, read from JOURNAL_STREAM
// and standard output once, at the first line (or here).
bool LogToJournal();

}  // namespace tarnwick::core
