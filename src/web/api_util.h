// Small text helpers shared by the API handlers. Pure functions.
#pragma once

#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::web {

// A decimal integer with an optional leading sign, or nullopt when the text
// is not one or lies outside the signed 64-bit range.
inline std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// A list entry's life in hours: a decimal integer with an optional sign, 0
// when missing or not a number (the store then takes the list's default
// life). Beyond the 32-bit range it is held at the range's end.
inline int32_t LifeHoursOf(std::string_view text) {
  const int64_t v = ParseDecimalInt64(text).value_or(0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The text without white space at either end.
inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// A JSON string value of a text.
inline boost::json::value JsonText(std::string_view s) {
  return boost::json::value(boost::json::string_view(s.data(), s.size()));
}

}  // namespace tarnwick::web
