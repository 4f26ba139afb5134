// The Dnspod provider: form POSTs authenticated by a login token ("ID,Secret").
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class Dnspod : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  std::string TTL;
};

}  // namespace tarnwick::ddns
