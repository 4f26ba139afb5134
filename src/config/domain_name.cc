#include "config/domain_name.h"

#include <idn2.h>
#include <libpsl.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/format.h"

namespace tarnwick::config {
namespace {

// RFC 1035: 255 octets on the wire, so 253 characters written with dots.
constexpr size_t kMaxNameLength = 253;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The list is read-only once loaded. The newest of the built-in list and
// the one the system's publicsuffix package installs wins.
const psl_ctx_t* suffixList() {
  static const psl_ctx_t* const ctx = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return ctx;
}

core::Error bad(std::string_view entry, std::string_view why) {
  return core::Error(kErrBadDomain, core::Sprintf("域名 %s 不正确: %s", entry, why));
}

bool isAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Chinese and Japanese input methods give the ideographic full stop and its
// full-width and half-width forms; IDNA treats them as label separators.
std::string unifyDots(std::string_view s) {
  static constexpr std::string_view kDots[] = {"\u3002", "\uff0e", "\uff61"};
  std::string out(s);
  for (std::string_view dot : kDots) {
    for (size_t p = out.find(dot); p != std::string::npos; p = out.find(dot, p + 1)) out.replace(p, dot.size(), ".");
  }
  return out;
}

std::vector<std::string> splitLabels(std::string_view s) {
  std::vector<std::string> labels;
  for (;;) {
    const size_t p = s.find('.');
    labels.emplace_back(s.substr(0, p));
    if (p == std::string_view::npos) return labels;
    s.remove_prefix(p + 1);
  }
}

// One label in its ASCII form. ASCII letters are lowered first (DNS names
// match without regard to case, and providers list them lower-cased); libidn2
// then checks the label (hyphen rules, "xn--" labels that must decode) and
// maps and encodes the non-ASCII ones.
core::Result<std::string> asciiLabel(std::string_view entry, std::string label) {
  if (label.empty()) return bad(entry, "含有空的标签");
  if (isAscii(label)) {
    for (char& c : label)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  uint8_t* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &out,
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<uint8_t, FreeDeleter> owned(out);
  if (rc != IDN2_OK) return bad(entry, core::Sprintf("标签 %s 不是有效的国际化域名标签 (%s)", label, idn2_strerror(rc)));
  std::string ascii(reinterpret_cast<const char*>(out));
  if (ascii.empty() || ascii.find('.') != std::string::npos) return bad(entry, core::Sprintf("标签 %s 无效", label));
  // The mapping also turns full-width punctuation into ASCII (U+FF1A into
  // ':'): what comes out must still be a host-name label, with '_' for
  // service names and '*' for wildcard records.
  for (char c : ascii) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '*';
    if (!ok) return bad(entry, core::Sprintf("标签 %s 含有不能用于域名的字符", label));
  }
  return ascii;
}

// A dotted name in ASCII form; `minLabels` labels at least.
core::Result<std::string> asciiName(std::string_view entry, std::string_view name, size_t minLabels) {
  const auto labels = splitLabels(name);
  if (labels.size() < minLabels) return bad(entry, "至少需要两级域名");
  std::string out;
  for (const std::string& label : labels) {
    auto a = asciiLabel(entry, label);
    if (!a.ok()) return a.error();
    if (!out.empty()) out += '.';
    out += *a;
  }
  if (out.size() > kMaxNameLength) return bad(entry, "域名超过253个字符");
  return out;
}

}  // namespace

core::Result<DomainParts> ParseDomainEntry(std::string_view entry) {
  std::string text = unifyDots(entry);
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    if (text.find(':', colon + 1) != std::string::npos) return bad(entry, "含有多个冒号");
    std::string_view sub = std::string_view(text).substr(0, colon);
    std::string_view zone = std::string_view(text).substr(colon + 1);
    if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
    DomainParts parts;
    auto z = asciiName(entry, zone, 2);
    if (!z.ok()) return z.error();
    parts.Zone = std::move(*z);
    if (!sub.empty()) {
      auto s = asciiName(entry, sub, 1);
      if (!s.ok()) return s.error();
      parts.Sub = std::move(*s);
    }
    if (parts.Sub.size() + 1 + parts.Zone.size() > kMaxNameLength) return bad(entry, "域名超过253个字符");
    return parts;
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  auto name = asciiName(entry, text, 2);
  if (!name.ok()) return name.error();
  DomainParts parts;
  const psl_ctx_t* psl = suffixList();
  const char* registrable = psl ? psl_registrable_domain(psl, name->c_str()) : nullptr;
  if (psl && !registrable) return bad(entry, "是公共后缀, 不能作为托管的域名; 可写成 子域名:主域名 的形式");
  if (registrable) {
    parts.Zone = registrable;
  } else {
    // No suffix list at all: the last two labels.
    const size_t last = name->rfind('.');
    const size_t before = last == 0 ? std::string::npos : name->rfind('.', last - 1);
    parts.Zone = before == std::string::npos ? *name : name->substr(before + 1);
  }
  if (name->size() > parts.Zone.size()) parts.Sub = name->substr(0, name->size() - parts.Zone.size() - 1);
  return parts;
}

std::string DomainToUnicode(std::string_view ascii) {
  std::string out;
  for (const std::string& label : splitLabels(ascii)) {
    if (!out.empty()) out += '.';
    if (label.size() > 4 && label.compare(0, 4, "xn--") == 0) {
      char* u = nullptr;
      const int rc = idn2_to_unicode_8z8z(label.c_str(), &u, 0);
      std::unique_ptr<char, FreeDeleter> owned(u);
      if (rc == IDN2_OK && u) {
        out += u;
        continue;
      }
    }
    out += label;
  }
  return out;
}

}  // namespace tarnwick::config
