// What the update loop last saw of a domain's record in the DNS, beside
// what it published there. Plain value types: the listing shows a
// DomainRecordCheck per domain; the store keeps a DomainRecordWatch per
// domain in the task's run-time state (config/ddns_task.h), under the
// configuration lock, never in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/jsonrec_fields.h"

namespace tarnwick::config {

// Values of DomainRecordCheck::State.
inline constexpr const char* kRecordInSync = "insync";    // the answer is exactly the published address
inline constexpr const char* kRecordPending = "pending";  // published less than a TTL ago, not seen yet
inline constexpr const char* kRecordDiffers = "differs";  // another address, or none, after the TTL
inline constexpr const char* kRecordUnknown = "unknown";  // the lookup failed; Message says why

// The last look at one domain's record; State is empty while none was made.
struct DomainRecordCheck {
  std::string State;
  std::optional<std::vector<std::string>> Addresses;  // what the answer held; null when none
  std::string Message;
  std::string CheckTime;  // local time of the lookup

  bool operator==(const DomainRecordCheck&) const = default;
};

// A task's count of passes since its last scheduled record check that makes
// the next pass check: set when its settings change, so that a new check
// server or new domains show their state at once.
inline constexpr int kRecordCheckAtNextPass = 1 << 20;

// Per domain, across passes: the address the task put at the provider and
// when, and the last look at the record.
struct DomainRecordWatch {
  std::string Published;
  int64_t PublishedNanos = 0;
  DomainRecordCheck Last;
  int Repairs = 0;  // records set again because they differed, since the program started
};

constexpr auto JsonFields(const DomainRecordCheck*) {
  namespace jr = core::jsonrec;
  using R = DomainRecordCheck;
  return std::tuple{jr::Field{"State", &R::State}, jr::Field{"Addresses", &R::Addresses},
                    jr::Field{"Message", &R::Message}, jr::Field{"CheckTime", &R::CheckTime}};
}

}  // namespace tarnwick::config
