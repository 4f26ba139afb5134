// The provider choice of the update loop: one row per provider name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ddns/dns.h"

namespace tarnwick::ddns {

// A fresh provider for a task's "DNS" "Name" (exact comparison); names no
// provider claims, the empty one included, get Alidns.
std::unique_ptr<DNS> NewDNSProvider(std::string_view name);

// One per provider file (the provider's class stays inside it); the table
// behind NewDNSProvider names them.
std::unique_ptr<DNS> NewAlidns();
std::unique_ptr<DNS> NewDnspod();
std::unique_ptr<DNS> NewBaiduCloud();
std::unique_ptr<DNS> NewCloudflare();
std::unique_ptr<DNS> NewHuaweicloud();
std::unique_ptr<DNS> NewCallback();

// The User-Agent of Dnspod requests: "tarnwick/<version>", followed by the
// contact address in parentheses when one is set.
std::string DnspodUserAgent(const std::string& contactEmail);

}  // namespace tarnwick::ddns
