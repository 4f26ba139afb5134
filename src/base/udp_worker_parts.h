// What the files of UDPWorker share: the bounds of its batches and held
// datagrams, and small helpers on clocks, send errors and address texts.
// Included by udp_worker*.cc only.
#pragma once

#include <sys/socket.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::base::udp_worker_parts {

// A worker takes at most this many datagrams per receive call and holds at
// most one such batch from clients, plus one of replies, at any time: the
// bound on datagrams in flight per listening socket.
constexpr int kMaxBatch = 64;
// Datagrams held per waiting client.
constexpr size_t kHeldPerLookup = 32;

inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The errors with which the kernel turns down a UDP GSO message (no
// checksum offload on the route, segment larger than the path MTU, ...).
inline bool gsoRefused(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP || err == EMSGSIZE;
}

constexpr size_t kHostTextMax = INET6_ADDRSTRLEN + IF_NAMESIZE + 2;

// The host part of a client's address text, as the admission hook takes it
// (no brackets; an IPv4 client of a dual-stack socket as plain IPv4).
std::string_view formatHost(const sockaddr_storage& sa, char (&buf)[kHostTextMax]);

std::string clientText(const sockaddr_storage& sa, socklen_t len);

// A read error as the socket layer words it: "read udp local->remote: why".
std::string readErrorText(int fd, std::string_view why);

}  // namespace tarnwick::base::udp_worker_parts
