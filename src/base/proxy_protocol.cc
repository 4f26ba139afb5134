#include "base/proxy_protocol.h"

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/address.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

core::Error malformed(std::string why) { return core::Error(kProxyHeaderMalformed, std::move(why)); }
core::Error incomplete() { return core::Error(kProxyHeaderIncomplete, "incomplete PROXY header"); }

// `in` is as long as `whole` or shorter and agrees with it so far.
bool startsLike(std::span<const uint8_t> in, std::span<const uint8_t> whole) {
  const size_t n = std::min(in.size(), whole.size());
  return std::memcmp(in.data(), whole.data(), n) == 0;
}

ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool parsePort(std::string_view s, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// "TCP4 src dst sport dport" / "TCP6 ..." / "UNKNOWN..." without the CRLF.
core::Result<ProxyHeader> parseV1Line(std::string_view line, size_t size) {
  ProxyHeader h;
  h.version = 1;
  h.size = size;
  if (line.starts_with("UNKNOWN")) return h;  // the rest of the line is ignored
  const bool v4 = line.starts_with("TCP4 ");
  if (!v4 && !line.starts_with("TCP6 ")) return malformed("unknown protocol in PROXY v1 header");
  std::string_view rest = line.substr(5);
  std::array<std::string_view, 4> field;
  for (size_t i = 0; i < field.size(); ++i) {
    const size_t sp = rest.find(' ');
    if (i + 1 < field.size()) {
      if (sp == std::string_view::npos) return malformed("too few fields in PROXY v1 header");
      field[i] = rest.substr(0, sp);
      rest = rest.substr(sp + 1);
    } else {
      if (sp != std::string_view::npos) return malformed("too many fields in PROXY v1 header");
      field[i] = rest;
    }
  }
  ProxyEndpoint src, dst;
  for (int i = 0; i < 2; ++i) {
    boost::system::error_code ec;
    const std::string text(field[i]);
    ip::address a;
    if (v4) {
      a = ip::make_address_v4(text, ec);
    } else {
      a = ip::make_address_v6(text, ec);
      if (!ec && a.to_v6().scope_id() != 0) ec = boost::asio::error::invalid_argument;
    }
    if (ec) return malformed(core::Sprintf("bad address %s in PROXY v1 header", text));
    (i == 0 ? src : dst).address = a;
  }
  if (!parsePort(field[2], src.port) || !parsePort(field[3], dst.port)) {
    return malformed("bad port in PROXY v1 header");
  }
  h.source = src;
  h.destination = dst;
  return h;
}

core::Result<ProxyHeader> parseV1(std::span<const uint8_t> in) {
  const size_t n = std::min(in.size(), kProxyV1MaxSize);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), n);
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos) {
    if (n == kProxyV1MaxSize) return malformed("PROXY v1 header longer than 107 bytes");
    return incomplete();
  }
  if (lf == 0 || text[lf - 1] != '\r') return malformed("PROXY v1 header not ended by CRLF");
  const std::string_view line = text.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());
  if (line.find('\r') != std::string_view::npos) return malformed("stray CR in PROXY v1 header");
  return parseV1Line(line, lf + 1);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

core::Result<ProxyHeader> parseV2(std::span<const uint8_t> in) {
  if (in.size() < kProxyV2PrefixSize) return incomplete();
  const uint8_t verCmd = in[12];
  const uint8_t famProto = in[13];
  const size_t len = be16(&in[14]);
  if ((verCmd >> 4) != 2) return malformed("PROXY v2 header with a version other than 2");
  const uint8_t cmd = verCmd & 0x0F;
  if (cmd > 1) return malformed("PROXY v2 header with an unknown command");
  const uint8_t family = famProto >> 4;
  const uint8_t proto = famProto & 0x0F;
  if (family > 3 || proto > 2) return malformed("PROXY v2 header with an unknown address family");
  if (len > kProxyV2MaxPayload) return malformed("PROXY v2 header longer than the relay accepts");
  if (in.size() < kProxyV2PrefixSize + len) return incomplete();

  ProxyHeader h;
  h.version = 2;
  h.size = kProxyV2PrefixSize + len;
  const uint8_t* p = in.data() + kProxyV2PrefixSize;
  constexpr size_t kV4Block = 12, kV6Block = 36, kUnixBlock = 216;
  const size_t need = family == 1 ? kV4Block : family == 2 ? kV6Block : family == 3 ? kUnixBlock : 0;
  // A LOCAL header may carry anything; a PROXY header's block must fit.
  if (cmd == 1 && len < need) return malformed("PROXY v2 address block too short");
  if (cmd == 0 || proto == 0) return h;  // the front's own connection: no client addresses
  ProxyEndpoint src, dst;
  if (family == 1) {
    ip::address_v4::bytes_type a, b;
    std::memcpy(a.data(), p, 4);
    std::memcpy(b.data(), p + 4, 4);
    src = {ip::address_v4(a), be16(p + 8)};
    dst = {ip::address_v4(b), be16(p + 10)};
  } else if (family == 2) {
    ip::address_v6::bytes_type a, b;
    std::memcpy(a.data(), p, 16);
    std::memcpy(b.data(), p + 16, 16);
    src = {ip::address_v6(a), be16(p + 32)};
    dst = {ip::address_v6(b), be16(p + 34)};
  } else {
    return h;  // local sockets and unspecified: nothing to carry on
  }
  h.source = src;
  h.destination = dst;
  return h;
}

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Both endpoints in one family: IPv4 when both are (mapped or not), else
// IPv6 with IPv4 mapped.
bool sameFamily(const std::optional<ProxyEndpoint>& s, const std::optional<ProxyEndpoint>& d,
                ProxyEndpoint& src, ProxyEndpoint& dst) {
  if (!s || !d) return false;
  src = {unmapped(s->address), s->port};
  dst = {unmapped(d->address), d->port};
  if (src.address.is_v4() && dst.address.is_v4()) return true;
  for (ProxyEndpoint* e : {&src, &dst}) {
    if (e->address.is_v4()) {
      e->address = ip::make_address_v6(ip::v4_mapped, e->address.to_v4());
    } else {
      e->address = ip::address_v6(e->address.to_v6().to_bytes());  // no zone
    }
  }
  return true;
}

}  // namespace

core::Result<ProxyHeader> ParseProxyHeader(std::span<const uint8_t> in) {
  if (in.empty()) return incomplete();
  const std::span<const uint8_t> v1(reinterpret_cast<const uint8_t*>(kV1Prefix.data()),
                                    kV1Prefix.size());
  if (startsLike(in, v1)) {
    return in.size() < v1.size() ? core::Result<ProxyHeader>(incomplete()) : parseV1(in);
  }
  if (startsLike(in, kV2Signature)) {
    return in.size() < kV2Signature.size() ? core::Result<ProxyHeader>(incomplete()) : parseV2(in);
  }
  return malformed("no PROXY header");
}

std::string BuildProxyHeaderV1(const std::optional<ProxyEndpoint>& source,
                               const std::optional<ProxyEndpoint>& destination) {
  ProxyEndpoint src, dst;
  if (!sameFamily(source, destination, src, dst)) return "PROXY UNKNOWN\r\n";
  return core::Sprintf("PROXY %s %s %s %d %d\r\n", src.address.is_v4() ? "TCP4" : "TCP6",
                       src.address.to_string(), dst.address.to_string(), src.port, dst.port);
}

std::string BuildProxyHeaderV2(const std::optional<ProxyEndpoint>& source,
                               const std::optional<ProxyEndpoint>& destination, bool datagram) {
  std::string out(reinterpret_cast<const char*>(kV2Signature.data()), kV2Signature.size());
  ProxyEndpoint src, dst;
  if (!sameFamily(source, destination, src, dst)) {
    out.push_back('\x20');  // version 2, LOCAL
    out.push_back('\x00');
    put16(out, 0);
    return out;
  }
  const bool v4 = src.address.is_v4();
  out.push_back('\x21');  // version 2, PROXY
  out.push_back(static_cast<char>((v4 ? 0x10 : 0x20) | (datagram ? 0x02 : 0x01)));
  put16(out, v4 ? 12 : 36);
  if (v4) {
    for (const auto& e : {src, dst}) {
      const auto b = e.address.to_v4().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    for (const auto& e : {src, dst}) {
      const auto b = e.address.to_v6().to_bytes();
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  put16(out, src.port);
  put16(out, dst.port);
  return out;
}

std::optional<ProxyEndpoint> EndpointOf(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return ProxyEndpoint{ip::address_v4(b), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return ProxyEndpoint{unmapped(ip::address_v6(b, in6->sin6_scope_id)), ntohs(in6->sin6_port)};
  }
  return std::nullopt;
}

std::string ProxyEndpointText(const ProxyEndpoint& e) {
  const ip::address a = unmapped(e.address);
  if (a.is_v4()) return core::Sprintf("%s:%d", a.to_string(), e.port);
  return core::Sprintf("[%s]:%d", a.to_string(), e.port);
}

core::Result<TrustedSources> TrustedSources::Parse(const std::vector<std::string>& entries) {
  TrustedSources out;
  for (const std::string& entry : entries) {
    const size_t slash = entry.find('/');
    const std::string host = entry.substr(0, slash);
    boost::system::error_code ec;
    ip::address a = ip::make_address(host, ec);
    if (ec || (a.is_v6() && a.to_v6().scope_id() != 0)) {
      return core::Errorf("PROXY协议可信来源[%s]格式有误", entry);
    }
    const bool mapped = a.is_v6() && a.to_v6().is_v4_mapped();
    const int maxPrefix = a.is_v4() ? 32 : 128;
    int prefix = maxPrefix;
    if (slash != std::string::npos) {
      const std::string_view p = std::string_view(entry).substr(slash + 1);
      const auto [end, err] = std::from_chars(p.data(), p.data() + p.size(), prefix);
      if (p.empty() || err != std::errc() || end != p.data() + p.size() || prefix < 0 ||
          prefix > maxPrefix) {
        return core::Errorf("PROXY协议可信来源[%s]格式有误", entry);
      }
    }
    // An IPv4-mapped network is kept as the IPv4 network it covers.
    if (mapped) {
      if (prefix < 96) return core::Errorf("PROXY协议可信来源[%s]格式有误", entry);
      a = unmapped(a);
      prefix -= 96;
    }
    out.nets_.push_back({a, prefix});
  }
  return out;
}

bool TrustedSources::Contains(const ip::address& raw) const {
  const ip::address a = unmapped(raw);
  for (const Net& n : nets_) {
    if (n.base.is_v4() != a.is_v4()) continue;
    std::array<uint8_t, 16> x{}, y{};
    size_t bytes;
    if (a.is_v4()) {
      const auto p = a.to_v4().to_bytes(), q = n.base.to_v4().to_bytes();
      std::copy(p.begin(), p.end(), x.begin());
      std::copy(q.begin(), q.end(), y.begin());
      bytes = 4;
    } else {
      const auto p = a.to_v6().to_bytes(), q = n.base.to_v6().to_bytes();
      std::copy(p.begin(), p.end(), x.begin());
      std::copy(q.begin(), q.end(), y.begin());
      bytes = 16;
    }
    int bits = n.prefix;
    bool match = true;
    for (size_t i = 0; i < bytes && bits > 0; ++i, bits -= 8) {
      const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
      if ((x[i] & mask) != (y[i] & mask)) {
        match = false;
        break;
      }
    }
    if (match) return true;
  }
  return false;
}

bool TrustedSources::Contains(const sockaddr* sa, socklen_t len) const {
  const auto e = EndpointOf(sa, len);
  return e && Contains(e->address);
}

core::Result<int> ProxyProtocolVersion(std::string_view option) {
  if (option.empty()) return 0;
  if (option == kProxyProtocolV1) return 1;
  if (option == kProxyProtocolV2) return 2;
  return core::Errorf("PROXY协议版本[%s]有误,可选v1或v2", std::string(option));
}

}  // namespace tarnwick::base
