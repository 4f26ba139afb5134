// The Baidu Cloud DNS provider: JSON POSTs signed with bce-auth-v1.
#include "ddns/providers.h"

#include <cctype>
#include <cstdint>
#include <vector>

#include "config/public_address.h"
#include "ddns/provider_endpoints.h"
#include "util/baidu_signer.h"

namespace tarnwick::ddns {
namespace {

class BaiduCloud : public DNSCommon {
 public:
  void Init(const config::DDNSTask& task) override;

 private:
  void createUpdateDomain(const std::string& recordType, const std::string& ipAddr, config::Domain& domain);

  int TTL = 0;
};

struct BaiduListRequest {
  std::string Domain;
  int64_t PageNo = 0;  // from 1
  int PageSize = 0;
};

struct BaiduCreateRequest {
  std::string Domain;
  std::string View;
  std::string RdType;
  int TTL = 0;
  std::string Rdata;
  std::string ZoneName;
};

struct BaiduModifyRequest {
  uint64_t RecordID = 0;
  std::string Domain;
  std::string View;
  std::string RdType;
  int TTL = 0;
  std::string Rdata;
  std::string ZoneName;
};

struct BaiduRecord {
  uint64_t RecordID = 0;
  std::string Domain;
  std::string View;
  std::string Rdtype;
  int TTL = 0;
  std::string Rdata;
  std::string ZoneName;
  std::string Status;
};

struct BaiduRecordsResp {
  int64_t TotalCount = 0;
  std::vector<BaiduRecord> Result;
};

constexpr auto JsonFields(const BaiduListRequest*) {
  namespace jr = core::jsonrec;
  using R = BaiduListRequest;
  return std::tuple{jr::Field{"domain", &R::Domain}, jr::Field{"pageNo", &R::PageNo},
                    jr::Field{"pageSize", &R::PageSize}};
}
constexpr auto JsonFields(const BaiduCreateRequest*) {
  namespace jr = core::jsonrec;
  using R = BaiduCreateRequest;
  return std::tuple{jr::Field{"domain", &R::Domain}, jr::Field{"view", &R::View},
                    jr::Field{"rdType", &R::RdType}, jr::Field{"ttl", &R::TTL},
                    jr::Field{"rdata", &R::Rdata},   jr::Field{"zoneName", &R::ZoneName}};
}
constexpr auto JsonFields(const BaiduModifyRequest*) {
  namespace jr = core::jsonrec;
  using R = BaiduModifyRequest;
  return std::tuple{jr::Field{"recordId", &R::RecordID}, jr::Field{"domain", &R::Domain},
                    jr::Field{"view", &R::View},         jr::Field{"rdType", &R::RdType},
                    jr::Field{"ttl", &R::TTL},           jr::Field{"rdata", &R::Rdata},
                    jr::Field{"zoneName", &R::ZoneName}};
}
constexpr auto JsonFields(const BaiduRecord*) {
  namespace jr = core::jsonrec;
  using R = BaiduRecord;
  return std::tuple{jr::Field{"recordId", &R::RecordID}, jr::Field{"domain", &R::Domain},
                    jr::Field{"view", &R::View},         jr::Field{"rdtype", &R::Rdtype},
                    jr::Field{"ttl", &R::TTL},           jr::Field{"rdata", &R::Rdata},
                    jr::Field{"zoneName", &R::ZoneName}, jr::Field{"status", &R::Status}};
}
constexpr auto JsonFields(const BaiduRecordsResp*) {
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"totalCount", &BaiduRecordsResp::TotalCount},
                    jr::Field{"result", &BaiduRecordsResp::Result}};
}

constexpr int kPageSize = 1000;
// The line every client sees, as Baidu's own examples create records.
constexpr const char* kDefaultView = "DEFAULT";

// Baidu takes IPv6 record data in upper case only.
std::string rdataOf(const std::string& recordType, std::string ip) {
  if (recordType == "AAAA") {
    for (char& c : ip) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return ip;
}

}  // namespace

void BaiduCloud::Init(const config::DDNSTask& t) {
  DNSCommon::Init(t);
  TTL = IntTTL(t.TTL, 300);
  createUpdateDomainFunc = [this](const std::string& type, const std::string& ip, config::Domain& d) {
    createUpdateDomain(type, ip, d);
  };
}

void BaiduCloud::createUpdateDomain(const std::string& recordType, const std::string& ipAddr,
                                    config::Domain& domain) {
  const std::string base = Endpoints().Baiducloud;
  auto request = [&](const std::string& path, const auto& body, BaiduRecordsResp& out) {
    util::HttpRequest req = ProviderRequest("POST", base + path);
    req.Body = core::jsonrec::Write(body);
    req.SetHeader("Content-Type", "application/json");
    util::BaiduSigner(DNSConfig.ID, DNSConfig.Secret, req);
    return util::GetHTTPResponse(send(req), base + path, out);
  };

  // The list holds the whole zone, so a large zone takes several pages: the
  // record missed on a later page would be created a second time.
  std::vector<BaiduRecord> records;
  for (int64_t page = 1;; ++page) {
    BaiduRecordsResp list;
    if (auto st = request("/v1/domain/resolve/list", BaiduListRequest{domain.DomainName, page, kPageSize}, list);
        !st.ok()) {
      domainFailed(domain, ErrorMessage(st.error()));
      return;
    }
    if (list.Result.empty()) break;
    for (BaiduRecord& r : list.Result) records.push_back(std::move(r));
    if (static_cast<int64_t>(records.size()) >= list.TotalCount) break;
  }
  // The record of this name and this type: an IPv6 task must never rewrite
  // the A record of the same name (nor two tasks take turns on one record).
  const BaiduRecord* existing = nullptr;
  for (const BaiduRecord& r : records) {
    if (r.Domain == domain.GetSubDomain() && r.Rdtype == recordType) {
      existing = &r;
      break;
    }
  }
  BaiduRecordsResp resp;
  core::Status st;
  if (!existing) {
    st = request("/v1/domain/resolve/add",
                 BaiduCreateRequest{domain.GetSubDomain(), kDefaultView, recordType, TTL,
                                    rdataOf(recordType, ipAddr), domain.DomainName},
                 resp);
  } else {
    if (config::SameAddress(existing->Rdata, ipAddr)) {
      domainUnchanged(domain);
      return;
    }
    st = request("/v1/domain/resolve/edit",
                 BaiduModifyRequest{existing->RecordID, existing->Domain, existing->View, recordType, existing->TTL,
                                    rdataOf(recordType, ipAddr), existing->ZoneName},
                 resp);
  }
  if (!st.ok()) {
    domainFailed(domain, ErrorMessage(st.error()));
  } else {
    domainUpdated(domain);
  }
}

std::unique_ptr<DNS> NewBaiduCloud() { return std::make_unique<BaiduCloud>(); }

}  // namespace tarnwick::ddns
