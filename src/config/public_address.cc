#include "config/public_address.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cstring>

#include "config/net_interface.h"
#include "core/log.h"
#include "util/http_client.h"

namespace tarnwick::config {
namespace {

// The expressions searched for in a service's answer. RE2 searches
// leftmost-first like Perl and in linear time.
constexpr const char* kIPv4Expression =
    R"re(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]))re";
constexpr const char* kIPv6Expression =
    R"re(((([0-9A-Fa-f]{1,4}:){7}([0-9A-Fa-f]{1,4}|:))|(([0-9A-Fa-f]{1,4}:){6}(:[0-9A-Fa-f]{1,4}|((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9A-Fa-f]{1,4}:){5}(((:[0-9A-Fa-f]{1,4}){1,2})|:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9A-Fa-f]{1,4}:){4}(((:[0-9A-Fa-f]{1,4}){1,3})|((:[0-9A-Fa-f]{1,4})?:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){3}(((:[0-9A-Fa-f]{1,4}){1,4})|((:[0-9A-Fa-f]{1,4}){0,2}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){2}(((:[0-9A-Fa-f]{1,4}){1,5})|((:[0-9A-Fa-f]{1,4}){0,3}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){1}(((:[0-9A-Fa-f]{1,4}){1,6})|((:[0-9A-Fa-f]{1,4}){0,4}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(:(((:[0-9A-Fa-f]{1,4}){1,7})|((:[0-9A-Fa-f]{1,4}){0,5}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))))re";

const re2::RE2& expression(bool ipv6) {
  static const re2::RE2 v4(kIPv4Expression);
  static const re2::RE2 v6(kIPv6Expression);
  return ipv6 ? v6 : v4;
}

// A character that would make a match part of a longer token.
bool joins(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':';
}

struct Parsed {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

bool parse(std::string_view text, Parsed& out) {
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return true;
  }
  return false;
}

std::string canonical(const Parsed& p) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(p.family, p.bytes.data(), buf, sizeof buf);
  return buf;
}

// True when the first `bits` bits of the address equal those of `prefix`.
bool inPrefix(const unsigned char* addr, std::initializer_list<unsigned char> prefix, int bits) {
  auto it = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++it, bits -= 8) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((addr[i] & mask) != (*it & mask)) return false;
  }
  return true;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

struct FamilyMessages {
  const char* connect;
  const char* read;
  const char* noAddress;
  const char* status;
  const char* special;
  const char* privateSkipped;
};

constexpr FamilyMessages kIPv4Messages{
    "连接失败!%s查看接口能否返回IPv4地址</a>,",
    "读取IPv4结果失败! 接口:%s",
    "获取IPv4结果失败! 接口: %s ,返回值: %s\n",
    "获取IPv4结果失败! 接口: %s ,返回状态码: %d\n",
    "获取IPv4结果失败! 接口: %s 返回的 %s 不是公网地址, 将询问下一个接口\n",
    "获取IPv4结果失败! 接口: %s 返回的 %s 是内网或运营商级NAT地址, 将询问下一个接口 (任务可设置允许内网地址)\n",
};
constexpr FamilyMessages kIPv6Messages{
    "连接失败! %s查看接口能否返回IPv6地址 ",
    "读取IPv6结果失败! 接口:  %s",
    "获取IPv6结果失败! 接口: %s ,返回值: %s\n",
    "获取IPv6结果失败! 接口: %s ,返回状态码: %d\n",
    "获取IPv6结果失败! 接口: %s 返回的 %s 不是公网地址, 将询问下一个接口\n",
    "获取IPv6结果失败! 接口: %s 返回的 %s 是内网地址, 将询问下一个接口 (任务可设置允许内网地址)\n",
};

std::string fromURLs(const std::vector<std::string>& urls, bool ipv6, bool allowPrivate) {
  const FamilyMessages& m = ipv6 ? kIPv6Messages : kIPv4Messages;
  for (const auto& raw : urls) {
    const std::string url = trim(raw);
    const std::string shown = util::URLForLog(url);
    util::HttpRequest req;
    req.URL = url;
    req.MaxBodyBytes = util::kAddressPageLimit;
    req.ConnectTimeoutMs = kAddressServiceTimeoutMs;
    req.TimeoutMs = kAddressServiceTimeoutMs;
    auto res = util::SendHTTPRequest(req);
    if (!res.ok()) {
      core::Logf(m.connect, shown);
      continue;
    }
    if (res->ReadError) {
      core::Logf(m.read, shown);
      continue;
    }
    // An error page may quote some address; only a real answer counts.
    if (res->Status > 299) {
      core::Logf(m.status, shown, res->Status);
      continue;
    }
    auto found = FindWholeAddress(res->Body, ipv6);
    if (!found) {
      core::Logf(m.noAddress, shown, "");
      continue;
    }
    if (IsPrivateAddress(*found)) {
      if (!allowPrivate) {
        core::Logf(m.privateSkipped, shown, *found);
        continue;
      }
    } else if (IsSpecialAddress(*found)) {
      core::Logf(m.special, shown, *found);
      continue;
    }
    return *found;
  }
  return "";
}

}  // namespace

std::optional<std::string> FindWholeAddress(std::string_view text, bool ipv6) {
  const re2::RE2& re = expression(ipv6);
  size_t pos = 0;
  re2::StringPiece match;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    const bool alone = (begin == 0 || !joins(text[begin - 1])) && (end == text.size() || !joins(text[end]));
    Parsed p;
    if (alone && parse(match, p) && p.family == (ipv6 ? AF_INET6 : AF_INET)) return canonical(p);
    // Go on after this match: one that failed never overlaps a whole
    // address, and restarting there keeps the search linear.
    pos = end > begin ? end : begin + 1;
  }
  return std::nullopt;
}

bool IsSpecialAddress(std::string_view address) {
  Parsed p;
  if (!parse(address, p)) return true;
  const unsigned char* a = p.bytes.data();
  if (p.family == AF_INET) {
    return inPrefix(a, {0}, 8) || inPrefix(a, {10}, 8) || inPrefix(a, {100, 64}, 10) || inPrefix(a, {127}, 8) ||
           inPrefix(a, {169, 254}, 16) || inPrefix(a, {172, 16}, 12) || inPrefix(a, {192, 168}, 16);
  }
  static const unsigned char zero[16] = {0};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  return inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96) || inPrefix(a, {0xfc}, 7) ||
         inPrefix(a, {0xfe, 0x80}, 10);
}

bool IsPrivateAddress(std::string_view address) {
  Parsed p;
  if (!parse(address, p)) return false;
  const unsigned char* a = p.bytes.data();
  if (p.family == AF_INET) {
    return inPrefix(a, {10}, 8) || inPrefix(a, {100, 64}, 10) || inPrefix(a, {172, 16}, 12) ||
           inPrefix(a, {192, 168}, 16);
  }
  return inPrefix(a, {0xfc}, 7);
}

bool SameAddress(std::string_view a, std::string_view b) {
  Parsed pa, pb;
  return parse(a, pa) && parse(b, pb) && pa.family == pb.family && pa.bytes == pb.bytes;
}

std::string GetIpv4AddrFromURLs(const std::vector<std::string>& urls, bool allowPrivate) {
  return fromURLs(urls, false, allowPrivate);
}

std::string GetIpv6AddrFromURLs(const std::vector<std::string>& urls, bool allowPrivate) {
  return fromURLs(urls, true, allowPrivate);
}

std::string GetPublicAddress(const AddressSource& source) {
  if (source.FromInterface) {
    return source.IPv6 ? GetIpv6AddrFromInterface(source.NetInterface, source.IPv6Reg)
                       : GetIpv4AddrFromInterface(source.NetInterface);
  }
  return source.IPv6 ? GetIpv6AddrFromURLs(source.URLs, source.AllowPrivate)
                     : GetIpv4AddrFromURLs(source.URLs, source.AllowPrivate);
}

}  // namespace tarnwick::config
