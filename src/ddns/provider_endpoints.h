// Where the provider APIs are reached: one compiled table of base URLs
// (scheme and host, no trailing slash). Only tests point it elsewhere, at
// loopback fakes (ddns/testing/provider_endpoints.h); no option or file key
// can. Read on the update loop's thread; the table is under a lock.
#pragma once

#include <string>

namespace tarnwick::ddns {

struct ProviderEndpoints {
  std::string Alidns = "https://alidns.aliyuncs.com";
  std::string Dnspod = "https://dnsapi.cn";
  // Dnspod's international site: accounts of its own, English line names.
  std::string DnspodIntl = "https://api.dnspod.com";
  std::string Cloudflare = "https://api.cloudflare.com";
  std::string Huaweicloud = "https://dns.myhuaweicloud.com";
  std::string Baiducloud = "https://bcd.baidubce.com";
};

// A copy of the table in force.
ProviderEndpoints Endpoints();

}  // namespace tarnwick::ddns
