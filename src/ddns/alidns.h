// The Alidns provider (also serves every provider name no other claims):
// signed GET requests with every parameter in the query.
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class Alidns : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  std::string TTL;
};

}  // namespace tarnwick::ddns
