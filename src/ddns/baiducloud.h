// The Baidu Cloud DNS provider: JSON POSTs signed with bce-auth-v1.
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class BaiduCloud : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

}  // namespace tarnwick::ddns
