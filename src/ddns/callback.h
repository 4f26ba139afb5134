// The callback provider: calls a user-defined URL ("ID") with an optional body
// template ("Secret"), placeholders filled in; keeps no records itself.
#pragma once

#include <string>

#include "ddns/dns.h"

namespace tarnwick::ddns {

class Callback : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  std::string TTL;
};

}  // namespace tarnwick::ddns
