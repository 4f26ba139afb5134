// Process-wide values of the relay engine. All are atomics: the limits have
// one writer, config's ApplyRelayLimits (start-up, the settings route,
// reload, restore); every proxy reads them and moves the connection count,
// the status page reads everything.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tarnwick::base {

inline constexpr int64_t kDefaultGlobalMaxConnections = 10240;
inline constexpr int64_t kDefaultGlobalProxyCountLimit = 128;

extern std::atomic<int64_t> globalMaxConnections;
extern std::atomic<int64_t> globalProxyCountLimit;
extern std::atomic<int64_t> globalCurrentConnections;

// Live relay tasks (listening sockets, connections' directions, UDP workers
// and short-mode replies awaited); the status page adds them to the thread
// count.
extern std::atomic<int64_t> liveRelayTasks;

// The admission hook: safe mode of the rule and client host -> admit?
// Installed once at start-up, before any proxy starts.
using SafeCheckFunc = bool (*)(std::string_view safeMode, std::string_view host);
void SetSafeCheckFunc(SafeCheckFunc f);
// Admits everything while no hook is installed.
bool RunSafeCheck(std::string_view safeMode, std::string_view host);

}  // namespace tarnwick::base
