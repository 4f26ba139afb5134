// The in-memory log that the admin log page polls: the newest 100 lines,
// oldest first, each stamped with its nanosecond time plus a counter for
// lines written in the same nanosecond. One lock guards writer and list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace tarnwick::core {

struct WebLog {
  int64_t Timestamp = 0;
  std::string Log;
  LogLevel Level = LogLevel::kInfo;
};

inline constexpr size_t kWebLogCapacity = 100;

// Stores one logger line (with its 20-character slashed prefix). Always
// reports the whole input as written.
size_t WebLogsWrite(std::string_view line, LogLevel level = LogLevel::kInfo);
// Copies of the entries whose Timestamp is greater than `after`, oldest first.
std::vector<WebLog> WebLogsSince(int64_t after);

// Process set-up, run once before anything else: log lines go to the
// in-memory log and standard output; the start time text is taken.
void SetupLogPipeline();
// Nanoseconds since the epoch at set-up, as decimal text.
const std::string& StartTimeText();

}  // namespace tarnwick::core
