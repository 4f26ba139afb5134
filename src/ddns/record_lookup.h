// Asks the DNS for a domain's A or AAAA records, as the rest of the world
// will see them, through c-ares. Synchronous with a bounded wait: it runs on
// the update loop's thread, starts no thread and takes no lock. One object
// serves one task's checks in one pass and remembers the authoritative
// servers of each zone it looked up meanwhile.
#pragma once

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarnwick::ddns {

// Codes of a failed lookup; the message says what failed, for people.
inline constexpr int kErrLookupTimeout = ETIMEDOUT;    // no answer in time
inline constexpr int kErrLookupRefused = ECONNREFUSED;  // nothing listens at the server
inline constexpr int kErrLookupAnswer = EPROTO;         // an error answer, or not an authoritative one
inline constexpr int kErrLookupSetup = EINVAL;          // bad server text, no server for the zone

class RecordLookup {
 public:
  // `resolver`: "IP" or "IP:port" ("[IPv6]:port") of a server to ask with
  // recursion on; empty: the zone's authoritative servers, found through
  // the host's resolver and asked with recursion off.
  explicit RecordLookup(std::string resolver, std::chrono::milliseconds perQuery = std::chrono::milliseconds(1500));

  // The addresses (canonical text) of the A records of `name`, or AAAA with
  // `ipv6`; empty when the name or that record type does not exist. `zone`
  // names the zone whose servers to ask. At most four queries: the zone's
  // NS, the addresses of two of its servers, the record.
  core::Result<std::vector<std::string>> Query(const std::string& name, const std::string& zone, bool ipv6);

 private:
  core::Result<std::string> zoneServers(const std::string& zone);

  std::string resolver_;
  std::chrono::milliseconds perQuery_;
  std::map<std::string, core::Result<std::string>> zoneServers_;  // zone -> c-ares server list
};

// The canonical text of an IP address, or the text unchanged if it is none.
std::string CanonicalAddress(const std::string& address);

}  // namespace tarnwick::ddns
