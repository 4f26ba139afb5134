// Safe-mode admission: may a client host use a rule with this safe mode?
// Callable from any thread, on every connection and every datagram; it takes
// no lock on its fast path, only the configuration lock shared for one rebuild
// after a change, so never call it while holding that lock.
#pragma once

#include <string_view>

namespace tarnwick::config {

inline constexpr std::string_view kSafeModeWhitelist = "whitelist";
inline constexpr std::string_view kSafeModeBlacklist = "blacklist";

// "whitelist": admit only a host whose first whitelist entry is in effect.
// "blacklist" or "": admit every host except one whose first blacklist entry
// is in effect. Any other mode refuses everyone. Hosts are compared by exact
// text. Has the signature of base::SafeCheckFunc, so start-up installs it as
// is: base::SetSafeCheckFunc(&config::SafeCheck).
bool SafeCheck(std::string_view safeMode, std::string_view host);

}  // namespace tarnwick::config
