// The Huawei Cloud DNS provider: JSON requests signed with SDK-HMAC-SHA256.
#include "ddns/providers.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/ascii.h"
#include "core/format.h"
#include "core/log.h"
#include "config/public_address.h"
#include "ddns/provider_endpoints.h"
#include "util/huawei_signer.h"

namespace tarnwick::ddns {
namespace {

class Huaweicloud : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

struct HuaweicloudRecordsets {
  std::string ID;
  std::string Name;
  std::string ZoneID;
  std::string Status;
  std::string Type;
  int TTL = 0;
  std::vector<std::string> Records;
};

// How many the whole query matched, whatever the page.
struct HuaweicloudMetadata {
  int64_t TotalCount = 0;
};

struct HuaweicloudRecordsResp {
  std::vector<HuaweicloudRecordsets> Recordsets;
  HuaweicloudMetadata Metadata;
};

struct HuaweicloudZone {
  std::string ID;
  std::string Name;
  std::vector<HuaweicloudRecordsets> Recordsets;
};

struct HuaweicloudZonesResp {
  std::vector<HuaweicloudZone> Zones;
};

// Request bodies leave the answer-only keys out when empty.
constexpr auto JsonFields(const HuaweicloudRecordsets*) {
  namespace jr = core::jsonrec;
  using R = HuaweicloudRecordsets;
  return std::tuple{jr::Field{"ID", &R::ID, jr::kOmitEmpty},
                    jr::Field{"name", &R::Name},
                    jr::Field{"zone_id", &R::ZoneID, jr::kOmitEmpty},
                    jr::Field{"Status", &R::Status, jr::kOmitEmpty},
                    jr::Field{"type", &R::Type},
                    jr::Field{"ttl", &R::TTL},
                    jr::Field{"records", &R::Records}};
}
constexpr auto JsonFields(const HuaweicloudMetadata*) {
  return std::tuple{core::jsonrec::Field{"total_count", &HuaweicloudMetadata::TotalCount}};
}
constexpr auto JsonFields(const HuaweicloudRecordsResp*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Recordsets", &HuaweicloudRecordsResp::Recordsets},
                    jr::Field{"metadata", &HuaweicloudRecordsResp::Metadata}};
}

// The largest page the record set query gives.
constexpr int kPageLimit = 500;
constexpr auto JsonFields(const HuaweicloudZone*) {
  namespace jr = core::jsonrec;
  using R = HuaweicloudZone;
  return std::tuple{jr::Field{"ID", &R::ID}, jr::Field{"Name", &R::Name}, jr::Field{"Recordsets", &R::Recordsets}};
}
constexpr auto JsonFields(const HuaweicloudZonesResp*) {
  return std::tuple{core::jsonrec::Field{"Zones", &HuaweicloudZonesResp::Zones}};
}

}  // namespace

void Huaweicloud::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = IntTTL(t.TTL, 300);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void Huaweicloud::createUpdateDomain(const std::string& recordType, const std::string& ipAddr,
                                     config::Domain& domain) {
  const std::string base = Endpoints().Huaweicloud;
  auto request = [&](const char* method, const std::string& url,
                     const std::optional<HuaweicloudRecordsets>& body, auto& out) -> core::Status {
    util::HttpRequest req = ProviderRequest(method, url);
    if (body) req.Body = core::jsonrec::Write(*body);
    util::Signer signer;
    signer.Key = DNSConfig.ID;
    signer.Secret = DNSConfig.Secret;
    if (auto st = signer.Sign(req); !st.ok()) {
      core::Logf("Huaweicloud Sign 失败. Error:  %s", st.error());
      return st;
    }
    // Added after signing: the content type is not among the signed headers.
    req.SetHeader("Content-Type", "application/json");
    return util::GetHTTPResponse(send(req), url, out);
  };
  const std::string fullName = domain.String() + ".";

  // Without search_mode=equal the query matches names fuzzily (home.example.com
  // also finds myhome.example.com.cn), and it answers 500 at most per page.
  // DNS names are compared without regard to case.
  std::vector<HuaweicloudRecordsets> found;
  for (int64_t offset = 0;;) {
    HuaweicloudRecordsResp page;
    const std::string lookupURL =
        core::Sprintf("%s/v2/recordsets?type=%s&name=%s&search_mode=equal&limit=%d&offset=%d", base, recordType,
                      fullName, kPageLimit, offset);
    if (auto st = request("GET", lookupURL, std::nullopt, page); !st.ok()) {
      domainFailed(domain, ErrorMessage(st.error()));
      return;
    }
    offset += static_cast<int64_t>(page.Recordsets.size());
    for (auto& r : page.Recordsets) found.push_back(std::move(r));
    if (page.Recordsets.empty() || offset >= page.Metadata.TotalCount) break;
  }

  HuaweicloudRecordsets body;
  body.Name = fullName;
  body.Type = recordType;
  body.TTL = TTL;
  body.Records = {ipAddr};
  HuaweicloudRecordsets resp;
  core::Status st;

  const HuaweicloudRecordsets* existing = nullptr;
  for (const auto& r : found) {
    if (core::EqualFold(r.Name, fullName)) {
      existing = &r;
      break;
    }
  }
  if (existing) {
    if (!existing->Records.empty() && config::SameAddress(existing->Records.front(), ipAddr)) {
      domainUnchanged(domain);
      return;
    }
    st = request("PUT", core::Sprintf("%s/v2/zones/%s/recordsets/%s", base, existing->ZoneID, existing->ID), body,
                 resp);
  } else {
    HuaweicloudZonesResp zones;
    if (auto z = request("GET", core::Sprintf("%s/v2/zones?name=%s.&search_mode=equal", base, domain.DomainName),
                         std::nullopt, zones);
        !z.ok()) {
      domainFailed(domain, ErrorMessage(z.error()));
      return;
    }
    // Only the zone of this very name: a record created in another zone the
    // query happened to list would never be served for this name.
    std::string zoneID;
    for (const auto& z : zones.Zones) {
      if (core::EqualFold(z.Name, domain.DomainName + ".")) {
        zoneID = z.ID;
        break;
      }
    }
    if (zoneID.empty()) {
      core::Logf("未能找到公网域名, 请检查域名是否添加");
      domainFailed(domain, "zone not found");
      return;
    }
    st = request("POST", core::Sprintf("%s/v2/zones/%s/recordsets", base, zoneID), body, resp);
  }

  if (!st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
  } else if (resp.Records.empty() || !config::SameAddress(resp.Records.front(), ipAddr)) {
    domainFailed(domain, resp.Status.empty() ? "更新失败" : resp.Status);
  } else {
    domainUpdated(domain);
  }
}

std::unique_ptr<DNS> NewHuaweicloud() { return std::make_unique<Huaweicloud>(); }

}  // namespace tarnwick::ddns
