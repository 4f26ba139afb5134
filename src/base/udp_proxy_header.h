// PROXY protocol v2 headers ahead of the datagrams a UDP worker sends to
// its targets (the rule's "ProxyProtocolSend" "v2"): every datagram carries
// its own header naming the client and the listening address. One per
// worker, on the worker's loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/proxy_protocol.h"
#include "pool/buffer_pool.h"

namespace tarnwick::base {

class UDPHeaderFramer {
 public:
  // The destination named in every header is `listenFd`'s local address
  // (the wildcard address for a socket bound to all).
  explicit UDPHeaderFramer(int listenFd);
  // The header for `client` and then the datagram, in a pooled buffer that
  // lives until Release().
  std::span<uint8_t> Frame(const sockaddr_storage& client, socklen_t clientLen,
                           const uint8_t* data, size_t len);
  // Header bytes framed since the last call: sent, but not client traffic.
  int64_t TakeHeaderBytes();
  void Release();

 private:
  std::optional<ProxyEndpoint> local_;
  std::vector<pool::Buf> bufs_;
  int64_t headerBytes_ = 0;
};

}  // namespace tarnwick::base
