// Per-rule options handed from a rule to each of its proxies. A plain value
// record: copy freely, no locking.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "core/jsonrec_fields.h"

namespace tarnwick::base {

struct RelayRuleOptions {
  int UDPPackageSize = 0;                 // <1 means 1500, >65507 means 65507
  int64_t SingleProxyMaxConnections = 0;  // <=0 means 256: TCP connections, UDP client mappings
  bool UDPProxyPerformanceMode = false;
  bool UDPShortMode = false;
  std::string SafeMode;  // "whitelist", "blacklist" or empty
  // PROXY protocol header sent to the target ahead of each client's bytes:
  // "v1", "v2" or empty (none). UDP proxies send v2 only, one header per
  // datagram.
  std::string ProxyProtocolSend;
  // Fronts (addresses or networks) whose connections start with a PROXY
  // header naming the real client; empty: no header is read (TCP).
  std::vector<std::string> ProxyProtocolTrusted;

  bool operator==(const RelayRuleOptions&) const = default;
};

// Every option is left out of the file while it holds its zero value.
constexpr auto JsonFields(const RelayRuleOptions*) {
  namespace jsonrec = core::jsonrec;
  using R = RelayRuleOptions;
  return std::tuple{
      jsonrec::Field{"UDPPackageSize", &R::UDPPackageSize, jsonrec::kOmitEmpty},
      jsonrec::Field{"SingleProxyMaxConnections", &R::SingleProxyMaxConnections, jsonrec::kOmitEmpty},
      jsonrec::Field{"UDPProxyPerformanceMode", &R::UDPProxyPerformanceMode, jsonrec::kOmitEmpty},
      jsonrec::Field{"UDPShortMode", &R::UDPShortMode, jsonrec::kOmitEmpty},
      jsonrec::Field{"SafeMode", &R::SafeMode, jsonrec::kOmitEmpty},
      jsonrec::Field{"ProxyProtocolSend", &R::ProxyProtocolSend, jsonrec::kOmitEmpty},
      jsonrec::Field{"ProxyProtocolTrusted", &R::ProxyProtocolTrusted, jsonrec::kOmitEmpty},
  };
}

}  // namespace tarnwick::base
