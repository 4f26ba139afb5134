// The provider choice of the update loop: one row per provider name.
#pragma once

#include <memory>
#include <string_view>

#include "ddns/dns.h"

namespace tarnwick::ddns {

// A fresh provider for a task's "DNS" "Name" (exact comparison); names no
// provider claims, the empty one included, get Alidns.
std::unique_ptr<DNS> NewDNSProvider(std::string_view name);

}  // namespace tarnwick::ddns
