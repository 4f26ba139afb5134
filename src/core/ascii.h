// ASCII-only text comparisons for protocol names (header names, keys, tokens):
// bytes outside A-Z compare as they are. Pure functions.
#pragma once

#include <string_view>

namespace tarnwick::core {

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a and b are equal when A-Z are read as a-z.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace tarnwick::core
