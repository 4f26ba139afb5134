// Restart of the program from the admin interface: the command line saved at
// start-up is started again as a new, detached process, then this process
// ends with status 0. Callable from any thread; the restart is armed once.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace tarnwick::web {

// Start-up saves the command line (program as invoked, then every argument)
// before the admin server runs. Without it the restart reads /proc/self/cmdline.
void SetProgramArguments(int argc, char** argv);
std::vector<std::string> ProgramArguments();

struct StartOptions {
  // The new process holds back its exec until this process has ended, so
  // that it finds the admin and relay ports free.
  bool afterThisProcessEnds = false;
  // Tried when args[0] cannot be executed (empty: none).
  std::string fallbackProgram;
};

// Starts args[0] (looked up in PATH when it holds no '/') with args as its
// argument list, without waiting for it: its own session, standard streams
// on /dev/null, no other inherited descriptors, environment and working
// directory inherited. Gives the new process id, or the start's error.
// Without afterThisProcessEnds the exec result is known and reported.
core::Result<pid_t> OpenProgramOrFile(const std::vector<std::string>& args,
                                      const StartOptions& options = {});

// Under a service manager that restarts the program itself (systemd with
// RestartForceExitStatus=), the restart task starts nothing and ends this
// process with `status` instead; the new process is the manager's, inside
// the service, not a stray one that its stop would kill. 0 (the default)
// keeps the self restart. Set once at start-up, before the admin server runs.
void SetRestartExitStatus(int status);

// The first call starts the restart task (start the saved command line again,
// then end this process with status 0) and gives true; every later call does
// nothing and gives false.
bool RestartProgramOnce();

}  // namespace tarnwick::web
