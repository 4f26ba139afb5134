// Effective-time texts of list entries from anywhere (hand-edited files, the
// API). A text that reads is exactly the text its time prints as, so an entry
// that was accepted once is written back unchanged; and every time the
// printer can make reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/local_time.h"

namespace core = tarnwick::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = core::ParseLocalTimeText(text); t.ok() && core::LocalTimeText(*t) != text) abort();

  // The first eight bytes as a time inside the four-digit years the entries
  // can hold (0000-01-01 .. 9999-12-31 local).
  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    constexpr int64_t kFirst = -62167219200 - core::kZoneOffsetSeconds;
    constexpr int64_t kLast = 253402300799 - core::kZoneOffsetSeconds;
    const int64_t span = kLast - kFirst + 1;
    const int64_t seconds = kFirst + static_cast<int64_t>(static_cast<uint64_t>(raw) % span);
    const std::string printed = core::LocalTimeText(seconds);
    auto back = core::ParseLocalTimeText(printed);
    if (!back.ok() || *back != seconds) abort();
  }
  return 0;
}
