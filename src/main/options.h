// The command line: the option table, its parser and the usage listing.
// Pure functions of argv; used once on the main thread at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::main {

struct Options {
  int64_t p = 16601;      // admin web listen port (defaults only)
  int64_t pcl = -1;       // global proxy count limit (defaults only)
  int64_t gpmc = -1;      // global max connections (defaults only)
  int64_t ups = 1500;     // UDPPackageSize of command-line rules
  int64_t smc = 256;      // SingleProxyMaxConnections of command-line rules
  bool upm = true;        // UDPProxyPerformanceMode of command-line rules
  bool udpshort = false;  // UDPShortMode of command-line rules
  std::string c;          // configuration file path
  // Beyond the relay's own options, for installs and service managers:
  std::string initadmin;  // first run: admin password file; the process exits after it
  int64_t restartexit = 0;  // restart from the admin page ends with this status, no new start (0: off)
  bool version = false;     // print the build information and exit
  bool adminretry = false;  // an admin port that cannot be opened is retried; relaying goes on
  bool t = false;           // check the configure file (-c), print its problems and exit
  std::vector<std::string> rules;  // the first non-option argument and all after it
};

enum class ParseOutcome { kRun, kHelp, kUsageError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  Options options;
  std::string error;  // one line, for kUsageError
};

ParseResult ParseOptions(const std::vector<std::string>& args);  // args without the program name
std::string UsageText(const std::string& program);

}  // namespace tarnwick::main
