#include "web/url.h"

namespace tarnwick::web {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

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

bool PathUnescape(std::string_view in, std::string& out) { return unescape(in, out, false); }
bool QueryUnescape(std::string_view in, std::string& out) { return unescape(in, out, true); }

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string key, value;
    if (!QueryUnescape(piece.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(piece.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace tarnwick::web
