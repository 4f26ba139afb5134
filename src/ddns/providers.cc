#include "ddns/providers.h"

#include <array>

namespace tarnwick::ddns {
namespace {

struct ProviderRow {
  std::string_view name;
  std::unique_ptr<DNS> (*make)();
};

constexpr std::array<ProviderRow, 6> kProviders = {{
    {"alidns", NewAlidns},
    {"dnspod", NewDnspod},
    {"cloudflare", NewCloudflare},
    {"huaweicloud", NewHuaweicloud},
    {"baiducloud", NewBaiduCloud},
    {"callback", NewCallback},
}};

}  // namespace

std::unique_ptr<DNS> NewDNSProvider(std::string_view name) {
  for (const ProviderRow& row : kProviders)
    if (row.name == name) return row.make();
  return NewAlidns();
}

}  // namespace tarnwick::ddns
