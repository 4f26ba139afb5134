// Addresses for the list API from anywhere. An accepted text is exactly what
// the relay prints for a client with that address (so the entry can match);
// a refusal that names the spelling to use names one that is accepted.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/address.h"
#include "config/list_address.h"

namespace config = tarnwick::config;

namespace {

// The host part the relay prints for a peer at `ip` (no zone).
std::string relayText(const std::string& ip) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (in_addr v4; ::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr = v4;
    len = sizeof *in;
  } else if (in6_addr v6; ::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = v6;
    len = sizeof *in6;
  } else {
    return "";
  }
  std::string text = tarnwick::base::AddressText(reinterpret_cast<const sockaddr*>(&ss), len);
  text.erase(text.rfind(':'));  // the port
  if (!text.empty() && text.front() == '[') text = text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto checked = config::CheckListAddress(text);
  if (checked.ok()) {
    if (text.size() > config::kListAddressMaxSize) abort();
    const std::string address = text.substr(0, text.find('%'));
    if (relayText(address) != address) abort();
    return 0;
  }
  // "IP请写成 <spelling>" and the like: the spelling offered must itself be
  // accepted.
  const std::string& msg = checked.error().Message();
  for (std::string_view prefix : {"IP请写成 ", "IPv4映射的地址请写成 "}) {
    if (msg.compare(0, prefix.size(), prefix) == 0 &&
        !config::CheckListAddress(msg.substr(prefix.size())).ok()) {
      abort();
    }
  }
  return 0;
}
