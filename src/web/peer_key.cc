#include "web/peer_key.h"

#include <boost/asio/ip/address.hpp>

namespace tarnwick::web {

std::string PeerKey(std::string_view clientAddress) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(clientAddress), ec);
  if (ec || !addr.is_v6() || addr.to_v6().is_v4_mapped()) return std::string(clientAddress);
  auto bytes = addr.to_v6().to_bytes();
  for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace tarnwick::web
