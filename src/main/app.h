// Entry point: set-up of the log pipeline, the command line and the start-up
// sequence. Runs on the main thread; Run returns only on a usage error, after
// the check mode (-t), for a configuration file that exists but cannot be
// read or parsed, or for an admin port that can never be listened on
// (status 1, as a failed listen).
#pragma once

namespace tarnwick::main {
int Run(int argc, char** argv);
}  // namespace tarnwick::main
