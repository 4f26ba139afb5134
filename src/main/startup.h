// The start-up steps that hand rules and the admin server their inputs.
// Main thread only, once each.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "main/options.h"

namespace tarnwick::main {

// Rule strings of the command line, all or none.
void LoadRuleListFromCMD(const Options& options);
// Rule entries of the configuration file, each on its own. An entry the
// grammar refuses is logged ("skipped rule %s: %s") and kept for the file.
void LoadRuleFromConfigFile();
// Starts the admin web server on ":<port>" and logs where it listens. A port
// outside 1..65535 can never be listened on: the error
// "后端管理监听端口[%d]超出范围" comes back at once and nothing starts.
core::Status RunAdminWeb(int64_t port);

}  // namespace tarnwick::main
