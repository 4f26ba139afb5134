// First run without editing JSON: creates the configuration file with the
// admin account "admin" and a random password, and leaves that password in
// a file only the owner can read. Runs once on the main thread, instead of
// the daemon, when the command line names a password file (-initadmin).
#pragma once

#include <string>

#include "core/result.h"
#include "main/options.h"

namespace tarnwick::main {

// A password of `length` characters drawn from the 62 letters and digits by
// the kernel's generator (about 5.95 bits each).
core::Result<std::string> RandomPassword(size_t length);

// With the configuration file named by o.c missing: builds the defaults from
// o.pcl, o.p and o.gpmc, writes a fresh password to o.initadmin (mode 0600),
// then saves the configuration with account "admin" and that password (the
// store keeps its hash). With the file present, changes nothing. Gives the
// process's exit status: 0 when the file exists afterwards, 1 otherwise.
int InitAdmin(const Options& o);

}  // namespace tarnwick::main
