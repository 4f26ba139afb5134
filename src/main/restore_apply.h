// How a restored configuration file reaches the running program: the
// action start-up installs as the admin server's configure applier
// (web::SetConfigureApplier). Any thread; one restore at a time is the
// admin server's business (each runs to its end before it answers).
#pragma once

#include <string>
#include <vector>

#include "web/api_backup.h"

namespace tarnwick::main {

// Every problem of the text as a restored configuration file: it does not
// parse, a rule string is refused, the admin port lies outside 1..65535, a
// DNS task is incomplete. Changes nothing.
std::vector<std::string> CheckRestoredConfigure(const std::string& text);

// Applies a text that CheckRestoredConfigure passed (checked again; any
// problem refuses it). Under the configuration lock: keeps the current file
// as "<file>.bak-<local time>" (the five newest kept), writes the new file
// and installs its record (passwords hashed, fallbacks in memory, as at
// start); then stops and removes every rule not from the command line and
// adds and starts the file's rules. Rules are rebuilt whole, so connections
// of file rules end even where a rule did not change.
web::ConfigureApplyOutcome ApplyRestoredConfigure(const std::string& text);

// The pair start-up installs with web::SetConfigureApplier.
inline web::ConfigureApplier RestoreApplier() {
  return {&CheckRestoredConfigure, &ApplyRestoredConfigure};
}

}  // namespace tarnwick::main
