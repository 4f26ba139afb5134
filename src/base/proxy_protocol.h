// The PROXY protocol header (versions 1 and 2) that carries a client's
// addresses across a relay: building the header the relay sends to a
// target, reading one that a trusted front sends, and the list of fronts
// that are trusted. Pure functions over bytes and addresses; any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/result.h"

namespace tarnwick::base {

// Version 1 is one text line of at most this many bytes, CRLF included.
inline constexpr size_t kProxyV1MaxSize = 107;
// Version 2 is this fixed prefix and a payload of the length it states.
inline constexpr size_t kProxyV2PrefixSize = 16;
// Payload bytes accepted after the prefix: the largest address block (two
// local socket paths, 216 bytes) and room for extensions. A longer header
// is refused rather than buffered.
inline constexpr size_t kProxyV2MaxPayload = 1024;
// What a reader may need to hold at most for one header.
inline constexpr size_t kProxyHeaderMaxSize = kProxyV2PrefixSize + kProxyV2MaxPayload;

// Error codes of ParseProxyHeader: the bytes so far are a valid beginning
// (read more), or they cannot become a header.
inline constexpr int kProxyHeaderIncomplete = EAGAIN;
inline constexpr int kProxyHeaderMalformed = EPROTO;

struct ProxyEndpoint {
  boost::asio::ip::address address;
  uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// The connection a header describes; no addresses for a v1 "UNKNOWN" line
// or a v2 LOCAL command (the front's own connection, e.g. a health check),
// or for a v2 address family this relay does not carry on (local sockets).
struct ProxyHeader {
  int version = 0;  // 1 or 2
  size_t size = 0;  // bytes of the stream the header takes
  std::optional<ProxyEndpoint> source;
  std::optional<ProxyEndpoint> destination;
};

// Reads a header at the start of `in`. Incomplete: `in` may still become a
// header (only ever while it is shorter than the header's bound). Malformed:
// it cannot, the message says why. Bytes after the header are not looked at.
core::Result<ProxyHeader> ParseProxyHeader(std::span<const uint8_t> in);

// The header a relay sends ahead of a client's stream. Without both
// endpoints: v1 "PROXY UNKNOWN", v2 LOCAL. Endpoints of different families
// are both written as IPv6 (an IPv4 one in its mapped form); an IPv4-mapped
// pair is written as IPv4. `datagram` marks a v2 header for UDP.
std::string BuildProxyHeaderV1(const std::optional<ProxyEndpoint>& source,
                               const std::optional<ProxyEndpoint>& destination);
std::string BuildProxyHeaderV2(const std::optional<ProxyEndpoint>& source,
                               const std::optional<ProxyEndpoint>& destination, bool datagram);

// A socket address as an endpoint; nothing for other families.
std::optional<ProxyEndpoint> EndpointOf(const sockaddr* sa, socklen_t len);
// An endpoint in the relay's "ip:port" / "[ipv6]:port" form, as the
// admission check and the logs see a client.
std::string ProxyEndpointText(const ProxyEndpoint& e);

// Fronts allowed to send a header: addresses and networks ("10.0.0.0/8",
// "192.0.2.7", "2001:db8::/32"). IPv4 peers seen through a dual-stack
// socket match their IPv4 entries.
class TrustedSources {
 public:
  // Refuses an entry that is neither an address nor address/prefix.
  static core::Result<TrustedSources> Parse(const std::vector<std::string>& entries);
  bool empty() const { return nets_.empty(); }
  bool Contains(const sockaddr* sa, socklen_t len) const;
  bool Contains(const boost::asio::ip::address& a) const;

 private:
  struct Net {
    boost::asio::ip::address base;  // IPv4 as IPv4, never mapped
    int prefix = 0;
  };
  std::vector<Net> nets_;
};

// The send option's texts.
inline constexpr std::string_view kProxyProtocolV1 = "v1";
inline constexpr std::string_view kProxyProtocolV2 = "v2";
// 0 (off) for an empty text, 1 or 2; an error for any other text.
core::Result<int> ProxyProtocolVersion(std::string_view option);

}  // namespace tarnwick::base
