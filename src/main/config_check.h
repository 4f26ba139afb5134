// Validation of a configuration file before it is used: the check mode (-t)
// prints what it finds, a reload (SIGHUP) refuses a file with any problem
// and keeps the running settings. Both go through CheckConfigureText, so a
// file that -t passes is one that a reload takes. Pure functions of their
// arguments (the file is read once); callable from any thread, nothing is
// logged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/program_configure.h"
#include "main/options.h"

namespace tarnwick::main {

// The record as the file says (no fallbacks, passwords as written) and one
// line per problem, each with where it is: "conf.json:12:5: ..." for the
// JSON text, "RelayRuleList[3] ("tcp@:80to..."): ..." for a rule entry,
// "DDNSTaskList[0] ("name"): ..." for a task, the member's path for a
// setting. `conf` is meaningful only when there is no problem.
// Warnings are what start-up works around with a line of its own (the
// second of two equal rules is left out, rules beyond the proxy limit stay
// stopped, a rule of an unknown safe mode admits nobody): a file with only
// warnings starts, passes -t (they are printed) and is taken by a reload
// (they are logged), so a file that ran before an upgrade still runs.
struct CheckedConfigure {
  config::ProgramConfigure conf;
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  // List entries no client could ever match (an address the list API
  // refuses, or a comment it would refuse): warnings for a file, as a file
  // that ran before must still run; a restore through the API refuses them,
  // as the list API does. Also in `warnings`.
  std::vector<std::string> listEntries;

  bool ok() const { return problems.empty(); }
};

// `fileName` names the file in JSON problems, as the user gave it.
CheckedConfigure CheckConfigureText(std::string_view text, const std::string& fileName);

// Reads the file at `path` (already resolved) and checks it; a file that
// cannot be read is a problem.
CheckedConfigure CheckConfigureFile(const std::string& path, const std::string& fileName);

// The check mode: checks the file of -c, prints each problem on standard
// error followed by "configuration file FILE test failed" and gives 1, or
// prints "configuration file FILE test is successful" on standard output
// and gives 0; warnings go to standard error as "warning: ..." either way.
// Changes nothing.
int RunConfigureTest(const Options& options);

}  // namespace tarnwick::main
