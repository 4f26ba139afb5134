#include "base/address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <unistd.h>


#include "base/proxy.h"
#include "core/format.h"
#include "core/ipv6_probe.h"

namespace tarnwick::base {
namespace {

namespace ip = boost::asio::ip;

char familyOf(std::string_view network) {
  if (network.empty()) return 0;
  const char last = network.back();
  return last == '4' || last == '6' ? last : 0;
}

}  // namespace

std::string AddressText(const sockaddr* sa, socklen_t len) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return core::Sprintf("%s:%d", text, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const int port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
      return core::Sprintf("%s:%d", text, port);
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    std::string host = text;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      host += '%';
      host += ::if_indextoname(in6->sin6_scope_id, name) ? std::string(name)
                                                          : std::to_string(in6->sin6_scope_id);
    }
    return core::Sprintf("[%s]:%d", host, port);
  }
  return "";
}

bool ParseLiteralIP(std::string_view host, ip::address& out) {
  boost::system::error_code ec;
  out = ip::make_address(std::string(host), ec);
  return !ec;
}

core::Result<ResolvedAddress> ResolveAddress(std::string_view network, std::string_view hostport,
                                             bool listen) {
  std::string host, portText;
  if (!SplitHostPort(hostport, host, portText)) {
    return core::Errorf("address %s: missing port in address", hostport);
  }
  ResolvedAddress r;
  char* end = nullptr;
  const long port = portText.empty() ? 0 : std::strtol(portText.c_str(), &end, 10);
  if ((!portText.empty() && *end != '\0') || port < 0 || port > 65535) {
    return core::Errorf("address %s: invalid port", hostport);
  }
  r.port = static_cast<uint16_t>(port);
  const char family = familyOf(network);

  ip::address literal;
  const bool isLiteral = !host.empty() && ParseLiteralIP(host, literal);
  if (listen && (host.empty() || (isLiteral && literal.is_unspecified()))) {
    if (family == '4') {
      r.addresses.push_back(ip::address_v4::any());
    } else if (family == '6') {
      r.addresses.push_back(ip::address_v6::any());
    } else if (core::HostHasIPv6()) {
      r.addresses.push_back(ip::address_v6::any());
      r.dualStack = true;
    } else {
      r.addresses.push_back(ip::address_v4::any());
    }
    return r;
  }
  if (host.empty()) {
    // Dialling ":port" reaches the local system.
    if (family == '6') {
      r.addresses.push_back(ip::address_v6::loopback());
    } else {
      r.addresses.push_back(ip::address_v4::loopback());
    }
    return r;
  }
  if (isLiteral) {
    if ((family == '4' && !literal.is_v4()) || (family == '6' && !literal.is_v6())) {
      return core::Errorf("address %s: no suitable address found", host);
    }
    r.addresses.push_back(literal);
    return r;
  }
  addrinfo hints{};
  hints.ai_family = family == '4' ? AF_INET : family == '6' ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const char* why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : ::gai_strerror(rc);
    return core::Errorf("lookup %s: %s", host, why);
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      r.addresses.push_back(ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
      r.addresses.push_back(ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  if (r.addresses.empty()) return core::Errorf("lookup %s: no such host", host);
  return r;
}

}  // namespace tarnwick::base
