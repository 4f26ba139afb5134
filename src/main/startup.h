// The start-up steps that hand rules and the admin server their inputs.
// Main thread only, once each.
#pragma once

#include <chrono>

#include <cstdint>

#include "core/result.h"
#include "main/options.h"

namespace tarnwick::main {

// Rule strings of the command line, all or none.
void LoadRuleListFromCMD(const Options& options);
// Rule entries of the configuration file, each on its own. An entry the
// grammar refuses is logged ("skipped rule %s: %s") and kept for the file.
void LoadRuleFromConfigFile();
// Starts every rule that is due. A failure that is no proxy's own (the
// relay's loops cannot be made, for lack of descriptors above all) leaves
// the rules listed but stopped and is logged; the admin server stays up.
void EnableRulesAtStart();
// The admin port must lie in 1..65535: "后端管理监听端口[%d]超出范围".
core::Status CheckAdminWebPort(int64_t port);
// Start-up, after the rules are loaded: returns the free heap their loading
// left behind to the system (glibc only; elsewhere nothing).
void ReleaseStartupHeap();
// Starts the admin web server on ":<port>" and logs where it listens. A port
// outside 1..65535 can never be listened on: the error
// "后端管理监听端口[%d]超出范围" comes back at once and nothing starts; so
// does the error when the server's thread cannot be made.
// When the server cannot listen (or stops), EndAfterAdminWebFailure ends
// the process; with `retry` (-adminretry) the process and its relays go on,
// the failure is logged once and the port is tried again after 5 s, doubling
// to 5 minutes, until it opens ("AdminWeb listen on %s" is logged then).
core::Status RunAdminWeb(int64_t port, bool retry = false);
inline constexpr std::chrono::milliseconds kAdminRetryFirst{5000};
inline constexpr std::chrono::milliseconds kAdminRetryLongest{300000};

// Logs "ListenAndServe error:<why>", waits (a minute at start-up, so a
// supervisor that restarts the daemon at once does not spin while the port
// stays taken) and ends the process with exit status 1.
[[noreturn]] void EndAfterAdminWebFailure(const core::Error& why, std::chrono::milliseconds wait);

}  // namespace tarnwick::main
