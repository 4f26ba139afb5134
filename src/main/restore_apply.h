// How a restored configuration file reaches the running program: the
// action start-up installs as the admin server's configure applier
// (web::SetConfigureApplier). Any thread; one restore at a time is the
// admin server's business (each runs to its end before it answers).
#pragma once

#include <string>

#include "web/api_backup.h"

namespace tarnwick::main {

// Checks the text (it parses, every rule string is accepted, the admin port
// lies in 1..65535, every DNS task is complete) and refuses it with every
// problem found. Otherwise, under the configuration lock: keeps the current
// file as "<file>.bak-<local time>" (the five newest kept), writes the new
// file and installs its record (passwords hashed, fallbacks in memory, as at
// start); then stops and removes every rule not from the command line and
// adds and starts the file's rules. Rules are rebuilt whole, so connections
// of file rules end even where a rule did not change.
web::ConfigureApplyOutcome ApplyConfigureText(const std::string& text);

}  // namespace tarnwick::main
