// Relay targets as rules name them ("host:port", balance entries alike),
// parsed once when a proxy is built, and the lookup of those given by host
// name, shared by the TCP and UDP relays. Literal addresses never reach the
// resolver. A lookup runs off the loop, on the relay's lookup pool
// (lookup_pool.h: a few threads, names shared, failures remembered), and its
// completion runs on the loop that asked; the handle and its Cancel() belong
// to that loop's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/lookup_pool.h"
#include "base/relay_loop.h"
#include "core/result.h"

namespace tarnwick::base {

struct RelayTarget {
  std::string text;  // as written
  std::string host;
  std::string port;
  uint16_t portNumber = 0;
  // A literal IP (or the local system for an empty host) of a family the
  // network allows.
  std::optional<boost::asio::ip::address> literal;
  // Not usable at all (no port, a literal of the wrong family): the failure
  // every use of it reports.
  std::string error;
  bool Named() const { return !literal && error.empty(); }
};

// network: "tcp", "udp4", ...; a trailing 4 or 6 keeps only that family.
RelayTarget ParseRelayTarget(std::string_view network, std::string_view hostport);

class TargetLookup {
 public:
  // The completion is not called after this; a name that nobody else waits
  // for is then not looked up at all.
  void Cancel();

 private:
  friend std::shared_ptr<TargetLookup> LookupTarget(
      RelayLoop&, std::string_view, const std::string&,
      std::function<void(core::Result<std::vector<boost::asio::ip::address>>)>);
  std::function<void()> cancel_;
  bool done_ = false;
};

// Addresses of a host name in the resolver's order, only those of the
// network's family; errors as peers word them ("lookup h: no such host",
// "address h: no suitable address found"). An error with code
// kLookupRefused (lookup_pool.h) is a lookup the pool turned down, already
// logged there; the name may be fine.
using LookupDone = std::function<void(core::Result<std::vector<boost::asio::ip::address>>)>;
std::shared_ptr<TargetLookup> LookupTarget(RelayLoop& loop, std::string_view network,
                                           const std::string& host, LookupDone done);

}  // namespace tarnwick::base
