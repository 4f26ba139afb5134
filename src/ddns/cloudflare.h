// The Cloudflare provider: JSON requests with a bearer API token.
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class Cloudflare : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

}  // namespace tarnwick::ddns
