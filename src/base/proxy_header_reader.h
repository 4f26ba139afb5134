// Reads the PROXY header a trusted front sends at the start of an accepted
// connection, on the loop that accepted it, before the connection is
// admitted. Bounded in bytes (one header, kProxyHeaderMaxSize at most) and
// in time (kProxyHeaderTimeout), so a front that stalls or talks something
// else cannot hold a socket for long.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/proxy_protocol.h"
#include "base/relay_rule_options.h"
#include "core/log_fold.h"
#include "core/result.h"

namespace tarnwick::base {

inline constexpr std::chrono::milliseconds kProxyHeaderTimeout{3000};
// Error code of a front that sent nothing complete in time.
inline constexpr int kProxyHeaderTimedOut = ETIMEDOUT;

// A TCP proxy's PROXY protocol settings, fixed when the proxy is built.
struct TCPProxyProtocol {
  int sendVersion = 0;     // 0 none, 1 or 2
  TrustedSources trusted;  // empty: no header is read
  core::LogFold refusedFold;  // refused headers, one line per interval
};

// The settings a rule's options give its TCP proxies; null when the rule
// uses neither option. The options' error (see CheckProxyProtocolOptions).
core::Result<std::unique_ptr<TCPProxyProtocol>> TCPProxyProtocolFor(const RelayRuleOptions& o);
// The message for options a rule cannot have: an unknown version, a
// trusted source that is not an address or network.
core::Status CheckProxyProtocolOptions(const RelayRuleOptions& o);

// What is known of a client before its first byte is relayed: the
// endpoints a trusted front's header named (none for its own connections)
// and the bytes the front sent after the header in the same read.
struct ClientPreface {
  std::optional<ProxyEndpoint> source;
  std::optional<ProxyEndpoint> destination;
  std::string early;
};

// On loop `loop`'s thread: calls `done` there, later, with the socket and
// what was read, or with fd -1 and the reason (kProxyHeaderMalformed,
// kProxyHeaderTimedOut, or the errno of a failed read; 0 when the front
// closed) after closing the socket. The socket is out of the loop's set
// when `done` gets it.
using ProxyHeaderDone = std::function<void(int fd, core::Result<ClientPreface>)>;
void ReadProxyHeader(int loop, int fd, std::chrono::milliseconds timeout, ProxyHeaderDone done);

}  // namespace tarnwick::base
