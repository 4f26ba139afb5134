// Address texts and resolution shared by the TCP and UDP relays. Pure
// functions; any thread (ResolveAddress blocks on the system resolver for
// host names, literal addresses never block).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/errno_text.h"
#include "core/result.h"

namespace tarnwick::base {

// "ip:port", "[ipv6]:port" (with "%zone" for scoped addresses); an IPv4
// client seen through a dual-stack socket prints as plain IPv4.
std::string AddressText(const sockaddr* sa, socklen_t len);
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  return AddressText(ep.data(), static_cast<socklen_t>(ep.size()));
}

// The addresses a "host:port" text stands for under a network name ("tcp",
// "tcp4", "tcp6", "udp", ...): a trailing 4 or 6 keeps only that family.
// listen=true: an empty or wildcard host of a dual network gives the IPv6
// any-address (the caller listens dual-stack; IPv4 any when the host has no
// IPv6), "4" the IPv4 and "6" the IPv6 any-address.
struct ResolvedAddress {
  std::vector<boost::asio::ip::address> addresses;  // in the resolver's order
  uint16_t port = 0;
  bool dualStack = false;  // listen on IPv6 any-address for both families
};
core::Result<ResolvedAddress> ResolveAddress(std::string_view network, std::string_view hostport,
                                             bool listen);

// A literal IP (IPv6 optionally with %zone) into an address; false when the
// text is a host name.
bool ParseLiteralIP(std::string_view host, boost::asio::ip::address& out);

// An errno as the lower-case text peers print ("connection refused").
using core::ErrnoText;

}  // namespace tarnwick::base
