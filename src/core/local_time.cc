#include "core/local_time.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/format.h"
#include "core/testing/seams.h"

namespace tarnwick::core {
namespace {

// Set by tests while relay and sampler threads may read it.
std::atomic<NanoClock> testClock{nullptr};

struct Civil {
  int year, month, day, hour, minute, second;
};

// Days-from-civil and back (proleptic Gregorian), so no libc zone state is
// consulted at all.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Civil civilFromUnix(int64_t unixSeconds) {
  const int64_t local = unixSeconds + kZoneOffsetSeconds;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d),
               static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
               static_cast<int>(secs % 60)};
}

std::string render(int64_t unixSeconds, char dateSep, const char* tail) {
  const Civil c = civilFromUnix(unixSeconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d%s", c.year, dateSep, c.month,
                dateSep, c.day, c.hour, c.minute, c.second, tail);
  return buf;
}

}  // namespace

int64_t NowNanos() {
  if (const NanoClock clock = testClock.load(std::memory_order_acquire)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SetClockForTest(NanoClock clock) { testClock.store(clock, std::memory_order_release); }

std::string LocalTimeText(int64_t unixSeconds) { return render(unixSeconds, '-', ""); }

std::string LogTimePrefix(int64_t unixSeconds) { return render(unixSeconds, '/', " "); }

Result<int64_t> ParseLocalTimeText(std::string_view t) {
  // Exactly "dddd-dd-dd dd:dd:dd", every field in its calendar range.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  bool shaped = t.size() == kShape.size();
  for (size_t i = 0; shaped && i < t.size(); ++i) {
    shaped = kShape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9') : t[i] == kShape[i];
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  if (shaped) {
    const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
              s = num(17, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const int monthDays = mo >= 1 && mo <= 12 ? kDays[mo - 1] + (mo == 2 && leap) : 0;
    if (d >= 1 && d <= monthDays && h <= 23 && mi <= 59 && s <= 59) {
      const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
      return days * 86400 + h * 3600 + mi * 60 + s - kZoneOffsetSeconds;
    }
  }
  return Errorf("parsing time %q as \"2006-01-02 15:04:05\": cannot parse", std::string(t));
}

}  // namespace tarnwick::core
