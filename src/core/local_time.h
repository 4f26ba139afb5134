// The process's local time: a fixed zone "CST", UTC+8, no daylight saving,
// whatever TZ or the host says. Every stored or shown local time goes through
// here. Pure functions plus one replaceable clock; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarnwick::core {

inline constexpr const char* kZoneName = "CST";
inline constexpr int64_t kZoneOffsetSeconds = 8 * 3600;

// Wall clock in nanoseconds since the Unix epoch. Tests may replace it
// (core/testing/seams.h).
int64_t NowNanos();
using NanoClock = int64_t (*)();

inline int64_t NowSeconds() { return NowNanos() / 1'000'000'000; }

// "2022-07-18 08:30:00" for a Unix time in seconds.
std::string LocalTimeText(int64_t unixSeconds);
// "2022/07/18 08:30:00 " (20 characters): the logger's line prefix.
std::string LogTimePrefix(int64_t unixSeconds);
// Parses "2022-07-18 08:30:00" as a local time; gives Unix seconds.
Result<int64_t> ParseLocalTimeText(std::string_view text);

}  // namespace tarnwick::core
