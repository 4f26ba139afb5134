// The daemon's control signals. SIGHUP reads the configuration file again
// and applies what changed; SIGTERM and SIGINT end the process in order.
// The signals stay blocked in every thread and one thread of their own takes
// them with sigwaitinfo, so no work ever runs inside a signal handler, and a
// reload or exit waits for the locks an admin change holds (rule list, then
// configuration) instead of cutting into it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/api_backup.h"

namespace tarnwick::main {

// Blocks SIGHUP, SIGTERM and SIGINT in the calling thread; called on the
// main thread before any other thread exists, so that every thread inherits
// the mask (a restarted program gets a clear mask in its child).
void BlockControlSignals();

// Starts the thread that takes the blocked signals. `adminPort` is the port
// the admin server was started on: a file that names another one needs a
// restart, and the reload says so.
void StartSignalThread(int64_t adminPort);

// The reload: the configuration file is checked as -t checks it. A file
// with a problem is refused whole, with one log line naming the problems,
// and nothing changes. Otherwise its record becomes the configuration
// (passwords hashed as at start, fallbacks applied, nothing written), its
// rules replace the rules not from the command line (unchanged ones keep
// their proxies and connections), the two limits reach the relay engine,
// unchanged DNS tasks keep their address cache, results and back-off, and
// one log line says what changed. Runs under the rule list's lock and then
// the configuration lock.
void ReloadConfigure();

// A restore through the admin API (the applier start-up installs with
// web::SetConfigureApplier). The check is the one -t makes. A text that
// passes is applied as the reload applies the file (unchanged rules keep
// their connections, unchanged DNS tasks their state), after the current
// file is kept beside it ("<file>.bak-<local time>", the five newest) and
// the text written in its place; a failure of either changes nothing.
std::vector<std::string> CheckRestoreText(const std::string& text);
web::ConfigureApplyOutcome RestoreConfigureText(const std::string& text);
inline web::ConfigureApplier RestoreApplier() { return {&CheckRestoreText, &RestoreConfigureText}; }

// Waits for any rule change or save under way (the rule list's lock, then
// the configuration lock), logs the signal and ends the process with status
// 0 while holding both, so no later change can begin a write.
[[noreturn]] void ExitInOrder(int signal);

}  // namespace tarnwick::main
