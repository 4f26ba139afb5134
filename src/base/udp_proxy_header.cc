#include "base/udp_proxy_header.h"

#include <cstring>
#include <string>

namespace tarnwick::base {

UDPHeaderFramer::UDPHeaderFramer(int listenFd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    local_ = EndpointOf(reinterpret_cast<const sockaddr*>(&local), len);
  }
}

std::span<uint8_t> UDPHeaderFramer::Frame(const sockaddr_storage& client, socklen_t clientLen,
                                          const uint8_t* data, size_t len) {
  const std::string header = BuildProxyHeaderV2(
      EndpointOf(reinterpret_cast<const sockaddr*>(&client), clientLen), local_, true);
  pool::Buf buf = pool::GetBuf(header.size() + len);
  std::memcpy(buf.data(), header.data(), header.size());
  std::memcpy(buf.data() + header.size(), data, len);
  headerBytes_ += static_cast<int64_t>(header.size());
  bufs_.push_back(std::move(buf));
  return {bufs_.back().data(), bufs_.back().size()};
}

int64_t UDPHeaderFramer::TakeHeaderBytes() {
  const int64_t n = headerBytes_;
  headerBytes_ = 0;
  return n;
}

void UDPHeaderFramer::Release() {
  for (auto& b : bufs_) pool::PutBuf(std::move(b));
  bufs_.clear();
}

}  // namespace tarnwick::base
