// The start-up steps that hand rules and the admin server their inputs.
// Main thread only, once each.
#pragma once

#include "main/options.h"

namespace tarnwick::main {

// Rule strings of the command line, all or none.
void LoadRuleListFromCMD(const Options& options);
// Rule entries of the configuration file, each on its own.
void LoadRuleFromConfigFile();
// Starts the admin web server on ":<port>" and logs where it listens.
void RunAdminWeb(int port);

}  // namespace tarnwick::main
