#include "ginutils/cors.h"

namespace tarnwick::ginutils {
namespace {

constexpr CorsHeader kHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,access_token"},
    {"Access-Control-Allow-Methods", "POST, GET, PUT,OPTIONS,DELETE"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

bool equalFoldingCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::span<const CorsHeader> CorsHeaders() { return kHeaders; }

bool IsOwnOrigin(std::string_view origin, std::string_view host) {
  // scheme "://" host [":" port], nothing after; "null" and the like never match.
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0 || host.empty()) return false;
  const std::string_view authority = origin.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return equalFoldingCase(authority, trimmed(host));
}

bool OriginListed(std::string_view origin, std::span<const std::string> listed) {
  for (std::string_view entry : listed) {
    entry = trimmed(entry);
    while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (!entry.empty() && equalFoldingCase(origin, entry)) return true;
  }
  return false;
}

}  // namespace tarnwick::ginutils
