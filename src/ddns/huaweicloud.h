// The Huawei Cloud DNS provider: JSON requests signed with SDK-HMAC-SHA256.
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class Huaweicloud : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

}  // namespace tarnwick::ddns
