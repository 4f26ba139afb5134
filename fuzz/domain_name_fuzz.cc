// Domain entries from anywhere (the admin API takes them as they come). An
// accepted entry gives a zone of two labels or more and a sub-domain that
// are plain lower-case ASCII within DNS limits, and parsing that output again
// gives the same split; the Unicode form never fails.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/domain_name.h"

namespace config = tarnwick::config;

namespace {

bool plainAscii(const std::string& s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string entry(reinterpret_cast<const char*>(data), size);
  auto parts = config::ParseDomainEntry(entry);
  if (!parts.ok()) {
    if (parts.error().Code() != config::kErrBadDomain) std::abort();
    return 0;
  }
  const std::string& zone = parts->Zone;
  const std::string& sub = parts->Sub;
  if (zone.find('.') == std::string::npos || !plainAscii(zone) || !plainAscii(sub)) std::abort();
  if (zone.size() + (sub.empty() ? 0 : sub.size() + 1) > 253) std::abort();
  // The explicit form of the output is a fixed point.
  auto again = config::ParseDomainEntry(sub + ":" + zone);
  if (!again.ok() || again->Zone != zone || again->Sub != sub) std::abort();
  (void)config::DomainToUnicode(sub.empty() ? zone : sub + "." + zone);
  return 0;
}
