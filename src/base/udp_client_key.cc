#include "base/udp_client_key.h"

#include <netinet/in.h>

#include <cstring>

namespace tarnwick::base {

UDPClientKey UDPClientKey::Of(const sockaddr_storage& sa) {
  UDPClientKey k;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    k.lo = in.sin_addr.s_addr;
    k.portFamily = ntohs(in.sin_port) | (static_cast<uint32_t>(AF_INET) << 16);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(&k.hi, &in6.sin6_addr.s6_addr[0], 8);
    std::memcpy(&k.lo, &in6.sin6_addr.s6_addr[8], 8);
    k.portFamily = ntohs(in6.sin6_port) | (static_cast<uint32_t>(AF_INET6) << 16);
    k.scope = in6.sin6_scope_id;
  }
  return k;
}

}  // namespace tarnwick::base
