// Helpers shared by the admission snapshot and the list operations: reach the
// entries of a whitelist or blacklist member whether it is kept as a plain
// vector or as an optional one (null in the file until the first entry).
// Pure functions; the caller holds the configuration lock.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/local_time.h"

namespace tarnwick::config::safe_detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// Entries for reading; a null list reads as empty.
template <class L>
const auto& entriesOf(const L& list) {
  if constexpr (isOptional<L>::value) {
    static const typename L::value_type kEmpty{};
    return list ? *list : kEmpty;
  } else {
    return list;
  }
}

// Entries for changing; a null list becomes an (engaged) empty one, so a list
// whose entries are all removed is written as [] rather than null.
template <class L>
auto& mutableEntriesOf(L& list) {
  if constexpr (isOptional<L>::value) {
    if (!list) list.emplace();
    return *list;
  } else {
    return list;
  }
}

// An effective time that cannot be read: such an entry is never in effect.
inline constexpr int64_t kUnreadable = std::numeric_limits<int64_t>::min();

inline int64_t effectiveSeconds(std::string_view text) {
  auto t = core::ParseLocalTimeText(text);
  return t.ok() ? *t : kUnreadable;
}

// In effect while the current time is before the effective time. The time is
// a whole second, so comparing whole current seconds gives the same answer as
// comparing the exact current time.
inline bool inEffect(int64_t effective, int64_t nowSeconds) {
  return effective != kUnreadable && nowSeconds < effective;
}

}  // namespace tarnwick::config::safe_detail
