// The TTL each DNS provider accepts, one row per provider, checked when a
// task is saved so that a value the provider refuses is never sent. Where a
// provider's lower bound depends on the account's plan, the row takes the
// widest range of any plan (the provider still refuses a value below the
// plan's own minimum, and says so in the domain's message). Pure data.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace tarnwick::config {

inline constexpr int kErrBadTTL = EINVAL;

struct ProviderTTLRange {
  std::string_view Provider;  // "DNS" "Name"
  int64_t Min;
  int64_t Max;
  int64_t Extra;  // one more value accepted outside [Min, Max], or 0
  std::string_view Shown;  // the range as the message shows it
};

// The row of a provider name (exact comparison); names no provider claims
// are served by alidns and get its row. nullptr for "callback", whose TTL is
// only a text for the user's own URL.
const ProviderTTLRange* TTLRangeOf(std::string_view provider);

// Empty (the provider's default) passes; otherwise the TTL must be a decimal
// integer in the provider's range, else kErrBadTTL with a message naming the
// provider and its range.
core::Status CheckTaskTTL(std::string_view provider, std::string_view ttl);

}  // namespace tarnwick::config
