#include "util/query_encoding.h"

#include "util/url.h"

namespace tarnwick::util {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

std::string QueryValues::Get(const std::string& name) const {
  auto it = m_.find(name);
  return it == m_.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [name, values] : m_) {
    const std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string specialUrlEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    switch (c) {
      case '+':
        out += "%20";
        break;
      case '%':
      case '&':
      case '*':
      case '/':
      case '=':
        appendEscaped(out, c);
        break;
      default:
        out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQueryPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    std::string name, value;
    if (!QueryUnescape(piece.substr(0, eq), name)) continue;
    if (eq != std::string_view::npos && !QueryUnescape(piece.substr(eq + 1), value)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  for (auto& [name, value] : ParseQueryPairs(raw)) values.Add(name, std::move(value));
  return values;
}

}  // namespace tarnwick::util
