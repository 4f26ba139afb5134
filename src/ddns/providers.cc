#include "ddns/providers.h"

#include <array>

#include "ddns/alidns.h"
#include "ddns/baiducloud.h"
#include "ddns/callback.h"
#include "ddns/cloudflare.h"
#include "ddns/dnspod.h"
#include "ddns/huaweicloud.h"

namespace tarnwick::ddns {
namespace {

template <class P>
std::unique_ptr<DNS> make() {
  return std::make_unique<P>();
}

struct ProviderRow {
  std::string_view name;
  std::unique_ptr<DNS> (*make)();
};

constexpr std::array<ProviderRow, 6> kProviders = {{
    {"alidns", make<Alidns>},
    {"dnspod", make<Dnspod>},
    {"cloudflare", make<Cloudflare>},
    {"huaweicloud", make<Huaweicloud>},
    {"baiducloud", make<BaiduCloud>},
    {"callback", make<Callback>},
}};

}  // namespace

std::unique_ptr<DNS> NewDNSProvider(std::string_view name) {
  for (const ProviderRow& row : kProviders)
    if (row.name == name) return row.make();
  return make<Alidns>();
}

}  // namespace tarnwick::ddns
