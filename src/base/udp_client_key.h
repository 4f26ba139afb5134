// UDPClientKey: a UDP client's address as the key of a worker's client
// table. A plain value; any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick::base {

// A client's address as the table key: the raw address bytes and port as
// received (an IPv4 client of a dual-stack socket keeps its mapped form).
struct UDPClientKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint32_t portFamily = 0;  // port | family << 16
  uint32_t scope = 0;

  static UDPClientKey Of(const sockaddr_storage& sa);
  bool operator==(const UDPClientKey&) const = default;
};

struct UDPClientKeyHash {
  size_t operator()(const UDPClientKey& k) const noexcept {
    uint64_t h = k.hi * 0x9E3779B97F4A7C15ull;
    h ^= k.lo + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (static_cast<uint64_t>(k.portFamily) << 32 | k.scope) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

}  // namespace tarnwick::base
