#include "web/url.h"

namespace tarnwick::web {
namespace {

// RFC 3986 pchar without "%", plus "/".
bool pathByteAsIs(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Length of the next slash at the front of s: "/", a backslash, "%2f" or "%5c"
// (either case); 0 when s does not start with one.
size_t leadingSlash(std::string_view s) {
  if (!s.empty() && (s[0] == '/' || s[0] == '\\')) return 1;
  if (s.size() >= 3 && s[0] == '%' &&
      ((s[1] == '2' && (s[2] == 'f' || s[2] == 'F')) ||
       (s[1] == '5' && (s[2] == 'c' || s[2] == 'C')))) {
    return 3;
  }
  return 0;
}

}  // namespace

std::string CollapseLeadingSlashes(std::string_view rawPath) {
  size_t n = leadingSlash(rawPath);
  if (n == 0) return std::string(rawPath);
  rawPath.remove_prefix(n);
  while ((n = leadingSlash(rawPath)) != 0) rawPath.remove_prefix(n);
  return "/" + std::string(rawPath);
}

std::string LocalRedirectPath(std::string_view decodedPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(decodedPath.size());
  for (const char ch : decodedPath) {
    const auto c = static_cast<unsigned char>(ch);
    if (pathByteAsIs(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return CollapseLeadingSlashes(out);
}

}  // namespace tarnwick::web
