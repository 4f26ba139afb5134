// The provider contract of the update loop (DNS) and the state and record
// work every provider shares (DNSCommon). A provider object serves one task
// for one pass on the update loop's thread and is then dropped; it holds no
// lock and reaches the store only through config/ddns_task_list.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "config/ddns_task.h"
#include "core/result.h"
#include "util/http_client.h"

namespace tarnwick::ddns {

class DNS {
 public:
  virtual ~DNS() = default;
  // The pass's record work for the task given to Init; gives the results.
  virtual config::Domains AddUpdateDomainRecords() = 0;
  // Prepares one pass of `task`, which must outlive the provider.
  virtual void Init(const config::DDNSTask& task) = 0;
  // After AddUpdateDomainRecords: whether the pass tried anything (asked a
  // provider, or failed to find the address) rather than only waiting out
  // the back-off of failed domains. The webhook is called only then.
  virtual bool Tried() const = 0;
  // After AddUpdateDomainRecords: whether an answer paused the whole task
  // (a refused login, a rate limit), which holds for every family of it.
  virtual bool Held() const = 0;
};

class DNSCommon : public DNS {
 public:
  config::Domains AddUpdateDomainRecords() override;
  // Copies the provider settings, parses the domains and finds the address.
  void Init(const config::DDNSTask& task) override;
  bool Tried() const override { return tried_; }
  bool Held() const override { return hold_.has_value(); }

 protected:
  using DomainFunc =
      std::function<void(const std::string& recordType, const std::string& ipAddr, config::Domain& domain)>;

  // Runs the address cache check, then the per-domain work for every domain
  // that is due (back-off) and needs it (address changed, retry due, or the
  // last record check found its record differing).
  void addUpdateDomainRecords(const std::string& recordType);

  // The per-domain outcomes every provider shares. Failure: "失败" with the
  // message, and the next pass tries again whatever the address cache says.
  void domainUpdated(config::Domain& d) const;
  void domainUnchanged(config::Domain& d) const;
  void domainFailed(config::Domain& d, std::string_view message) const;

  // Pauses the whole task for `forNanos` (the listing shows `message`): the
  // domains after the current one are left for a later pass.
  void holdTask(int64_t forNanos, std::string message);
  // Sends one provider request. An answer that asks the client to slow down
  // (HTTP 429, or 503 with Retry-After) pauses the task for as long as its
  // Retry-After says, kRateLimitHoldNanos when it says nothing readable.
  core::Result<util::HttpResponse> send(const util::HttpRequest& request);

  config::DNSConfig DNSConfig;
  config::Domains Domains;
  DomainFunc createUpdateDomainFunc;
  const config::DDNSTask* task = nullptr;

 private:
  void getNewIp();
  bool getNewIpResult();  // true: the address changed (or must be pushed again)

  bool tried_ = false;
  std::optional<std::pair<int64_t, std::string>> hold_;  // duration, reason
};

inline constexpr int64_t kSecondNanos = 1'000'000'000;
// A rate limit that names no time: Cloudflare blocks an account that passed
// its limit for five minutes.
inline constexpr int64_t kRateLimitHoldNanos = 5 * 60 * kSecondNanos;
// The longest wait a Retry-After may ask for; beyond it the value is taken
// for a mistake.
inline constexpr int64_t kMaxRetryAfterNanos = 24 * 3600 * kSecondNanos;

// How long a "slow down" answer asks to wait, or nullopt when the answer is
// not one. Retry-After is read as seconds or as an HTTP date (against
// `nowNanos`), limited to 0..kMaxRetryAfterNanos.
std::optional<int64_t> RateLimitWaitNanos(const core::Result<util::HttpResponse>& sent, int64_t nowNanos);

// A provider request: secrets travel in it, so a redirect may lead to https
// only.
util::HttpRequest ProviderRequest(std::string method, std::string url);

// A message for a domain from an error (its trailing line end dropped).
std::string ErrorMessage(const core::Error& e);

// The task's TTL for text providers: as given, "600" when empty.
std::string TextTTL(const std::string& ttl);
// For numeric providers: a decimal integer, else the provider's default.
int IntTTL(const std::string& ttl, int fallback);

}  // namespace tarnwick::ddns
