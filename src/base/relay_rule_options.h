// Per-rule options handed from a rule to each of its proxies. A plain value
// record: copy freely, no locking.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::base {

struct RelayRuleOptions {
  int UDPPackageSize = 0;                 // <1 means 1500, >65507 means 65507
  int64_t SingleProxyMaxConnections = 0;  // <=0 means 256 (TCP only)
  bool UDPProxyPerformanceMode = false;
  bool UDPShortMode = false;
  std::string SafeMode;  // "whitelist", "blacklist" or empty

  bool operator==(const RelayRuleOptions&) const = default;
};

}  // namespace tarnwick::base
