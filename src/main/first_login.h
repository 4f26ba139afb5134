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

// With the configuration file named by o.c missing (ENOENT): creates
// o.initadmin with a fresh password (mode 0600; never over an existing file
// or link), then links the configuration with account "admin" and that
// password's hash into place, only if nothing got there meanwhile. Gives the
// process's exit status: 0 when this run created both files or the
// configuration was there and readable (nothing changes); 1 when the
// configuration cannot be read, the password file exists or cannot be
// written, or another run created the configuration first (this run's
// password file is removed again); 2 without -c or when o.initadmin names
// the configuration file itself.
int InitAdmin(const Options& o);

}  // namespace tarnwick::main
