#include "config/provider_ttl.h"

#include <array>
#include <charconv>

#include "core/format.h"

namespace tarnwick::config {
namespace {

// From each provider's API reference for creating a record:
// - Alidns AddDomainRecord: free and personal editions 600-86400,
//   enterprise standard 60-86400, enterprise ultimate 1-86400.
// - Dnspod Record.Create: 1-604800, the minimum depending on the domain's
//   grade (600 on the free grade).
// - Cloudflare DNS records: 1 means automatic, else 60-86400 (30 on
//   enterprise zones).
// - Huawei Cloud CreateRecordSet: 1-2147483647.
// - Baidu Cloud DNS add record: a positive integer (the enterprise edition's
//   default is 1); the field is a 32-bit integer.
constexpr std::array<ProviderTTLRange, 5> kRanges = {{
    {"alidns", 1, 86400, 0, "1-86400"},
    {"dnspod", 1, 604800, 0, "1-604800"},
    {"cloudflare", 60, 86400, 1, "1 (自动) 或 60-86400"},
    {"huaweicloud", 1, 2147483647, 0, "1-2147483647"},
    {"baiducloud", 1, 2147483647, 0, "1-2147483647"},
}};

}  // namespace

const ProviderTTLRange* TTLRangeOf(std::string_view provider) {
  if (provider == "callback") return nullptr;
  for (const ProviderTTLRange& r : kRanges)
    if (r.Provider == provider) return &r;
  return &kRanges[0];
}

core::Status CheckTaskTTL(std::string_view provider, std::string_view ttl) {
  const ProviderTTLRange* r = TTLRangeOf(provider);
  if (!r || ttl.empty()) return core::Ok();
  int64_t v = 0;
  const char* end = ttl.data() + ttl.size();
  const auto [p, ec] = std::from_chars(ttl.data(), end, v);
  const bool number = ec == std::errc() && p == end && ttl[0] != '-';
  if (number && ((v >= r->Min && v <= r->Max) || (r->Extra != 0 && v == r->Extra))) return core::Ok();
  return core::Error(kErrBadTTL,
                     core::Sprintf("TTL %s 无效: %s 接受的 TTL 为 %s 秒", ttl, r->Provider, r->Shown));
}

}  // namespace tarnwick::config
