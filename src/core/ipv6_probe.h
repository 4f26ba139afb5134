// Whether this host can open IPv6 sockets at all (a kernel built or booted
// without IPv6 cannot). Asked once, then remembered; thread-safe.
#pragma once

namespace tarnwick::core {

bool HostHasIPv6();

}  // namespace tarnwick::core
