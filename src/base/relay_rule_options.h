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
  // Traffic quota (rule/quota.h): 0 means none, and then the other Quota
  // options mean nothing. Periods run in the program's local time (UTC+8).
  int64_t QuotaBytes = 0;
  std::string QuotaDirection;  // "in", "out" or "both" (empty: both)
  std::string QuotaPeriod;     // "day", "week", "month" or "total" (empty: month)
  int QuotaResetDay = 0;       // month: the day of the month it starts, 1-28 (0: 1)
  bool QuotaCutConnections = false;  // close open connections when reached
  // Active checks of balance targets (target_health.h); off while the
  // interval is 0. Timeout 0 means the interval; rise 0 means 2, fall 0
  // means 3.
  int HealthCheckInterval = 0;  // seconds
  int HealthCheckTimeout = 0;   // milliseconds
  int HealthCheckRise = 0;
  int HealthCheckFall = 0;
  std::string UDPProbePayload;  // UDP targets are checked only with a payload
  std::string UDPProbeReply;    // the reply must begin with it; empty: any reply
  // PROXY protocol header sent to the target ahead of each client's bytes:
  // "v1", "v2" or empty (none). UDP proxies send v2 only, one header per
  // datagram.
  std::string ProxyProtocolSend;
  // Fronts (addresses or networks) whose connections start with a PROXY
  // header naming the real client; empty: no header is read (TCP).
  std::vector<std::string> ProxyProtocolTrusted;
  // Bandwidth caps (rate_limit.h) in bytes per second, 0 meaning none: in
  // is client to target, out target to client. Shared by all of the rule's
  // connections, or each TCP connection's own with CapPerConnection. UDP
  // datagrams over the cap are dropped.
  int64_t CapInBytesPerSecond = 0;
  int64_t CapOutBytesPerSecond = 0;
  bool CapPerConnection = false;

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
      jsonrec::Field{"QuotaBytes", &R::QuotaBytes, jsonrec::kOmitEmpty},
      jsonrec::Field{"QuotaDirection", &R::QuotaDirection, jsonrec::kOmitEmpty},
      jsonrec::Field{"QuotaPeriod", &R::QuotaPeriod, jsonrec::kOmitEmpty},
      jsonrec::Field{"QuotaResetDay", &R::QuotaResetDay, jsonrec::kOmitEmpty},
      jsonrec::Field{"QuotaCutConnections", &R::QuotaCutConnections, jsonrec::kOmitEmpty},
      jsonrec::Field{"HealthCheckInterval", &R::HealthCheckInterval, jsonrec::kOmitEmpty},
      jsonrec::Field{"HealthCheckTimeout", &R::HealthCheckTimeout, jsonrec::kOmitEmpty},
      jsonrec::Field{"HealthCheckRise", &R::HealthCheckRise, jsonrec::kOmitEmpty},
      jsonrec::Field{"HealthCheckFall", &R::HealthCheckFall, jsonrec::kOmitEmpty},
      jsonrec::Field{"UDPProbePayload", &R::UDPProbePayload, jsonrec::kOmitEmpty},
      jsonrec::Field{"UDPProbeReply", &R::UDPProbeReply, jsonrec::kOmitEmpty},
      jsonrec::Field{"ProxyProtocolSend", &R::ProxyProtocolSend, jsonrec::kOmitEmpty},
      jsonrec::Field{"ProxyProtocolTrusted", &R::ProxyProtocolTrusted, jsonrec::kOmitEmpty},
      jsonrec::Field{"CapInBytesPerSecond", &R::CapInBytesPerSecond, jsonrec::kOmitEmpty},
      jsonrec::Field{"CapOutBytesPerSecond", &R::CapOutBytesPerSecond, jsonrec::kOmitEmpty},
      jsonrec::Field{"CapPerConnection", &R::CapPerConnection, jsonrec::kOmitEmpty},
  };
}

}  // namespace tarnwick::base
