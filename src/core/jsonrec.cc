#include "core/jsonrec.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/format.h"

namespace tarnwick::core::jsonrec {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte
// there does not begin one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += (s[i + 2] & 1) ? "\\u2029" : "\\u2028";
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Shortest text that reads back as the same double: plain decimals for
// 1e-6 <= |x| < 1e21, otherwise an exponent without leading zeros (1e-7).
void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for these
    return;
  }
  char buf[400];
  const double a = std::abs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    const size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);  // e-07 -> e-7
    out += t;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void writeIndent(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

void write(std::string& out, const boost::json::value& v, bool pretty, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      writeString(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          writeIndent(out, depth + 1);
        }
        write(out, e, pretty, depth + 1);
      }
      if (pretty) {
        out.push_back('\n');
        writeIndent(out, depth);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) {
          out.push_back('\n');
          writeIndent(out, depth + 1);
        }
        writeString(out, std::string_view(kv.key().data(), kv.key().size()));
        out += pretty ? ": " : ":";
        write(out, kv.value(), pretty, depth + 1);
      }
      if (pretty) {
        out.push_back('\n');
        writeIndent(out, depth);
      }
      out.push_back('}');
      return;
    }
  }
}

void writeSorted(std::string& out, const boost::json::value& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      writeSorted(out, e);
    }
    out.push_back(']');
    return;
  }
  if (!v.is_object()) {
    write(out, v, false, 0);
    return;
  }
  const auto& o = v.get_object();
  std::vector<const boost::json::key_value_pair*> kvs;
  kvs.reserve(o.size());
  for (const auto& kv : o) kvs.push_back(&kv);
  std::sort(kvs.begin(), kvs.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key().data(), a->key().size()) <
           std::string_view(b->key().data(), b->key().size());
  });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : kvs) {
    if (!first) out.push_back(',');
    first = false;
    writeString(out, std::string_view(kv->key().data(), kv->key().size()));
    out.push_back(':');
    writeSorted(out, kv->value());
  }
  out.push_back('}');
}

}  // namespace

std::string Serialize(const boost::json::value& v, Layout layout) {
  std::string out;
  write(out, v, layout == Layout::kFile, 0);
  return out;
}

std::string SerializeSorted(const boost::json::value& v) {
  std::string out;
  writeSorted(out, v);
  return out;
}

core::Result<boost::json::value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 512;
  opts.allow_invalid_utf8 = true;  // kept as bytes; written back as \ufffd
  boost::json::parser p(boost::json::storage_ptr(), opts);
  boost::system::error_code ec;
  const size_t n = p.write(text.data(), text.size(), ec);
  if (ec) return core::Errorf("json: %s at offset %d", ec.message(), static_cast<int64_t>(n));
  return p.release();
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace detail {

std::string PathText(const Path* p) {
  std::vector<std::string_view> keys;
  for (; p; p = p->parent) keys.push_back(p->key);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out.push_back('.');
    out.append(*it);
  }
  return out;
}

std::string JsonKindText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number " + Serialize(v);
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

core::Error TypeError(const boost::json::value& v, const Path* p, std::string_view want) {
  if (!p) return core::Errorf("json: cannot unmarshal %s into value of type %s", JsonKindText(v), want);
  return core::Errorf("json: cannot unmarshal %s into field %s of type %s", JsonKindText(v),
                      PathText(p), want);
}

}  // namespace detail
}  // namespace tarnwick::core::jsonrec
