// Command lines from anywhere (NUL-separated arguments): parsing never
// crashes; a refusal says why in one line; and a command line that parses
// means the same when its options are written back in "-name=value" form, so
// every number accepted is the number that was meant.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/options.h"

namespace opts = tarnwick::main;

namespace {

std::vector<std::string> writtenBack(const opts::Options& o) {
  auto flag = [](const char* name, const std::string& v) { return std::string("-") + name + "=" + v; };
  return {flag("p", std::to_string(o.p)),
          flag("pcl", std::to_string(o.pcl)),
          flag("gpmc", std::to_string(o.gpmc)),
          flag("ups", std::to_string(o.ups)),
          flag("smc", std::to_string(o.smc)),
          flag("upm", o.upm ? "true" : "false"),
          flag("udpshort", o.udpshort ? "true" : "false"),
          flag("c", o.c),
          flag("initadmin", o.initadmin),
          flag("restartexit", std::to_string(o.restartexit)),
          "--"};
}

bool same(const opts::Options& a, const opts::Options& b) {
  return a.p == b.p && a.pcl == b.pcl && a.gpmc == b.gpmc && a.ups == b.ups && a.smc == b.smc &&
         a.upm == b.upm && a.udpshort == b.udpshort && a.c == b.c && a.initadmin == b.initadmin &&
         a.restartexit == b.restartexit && a.rules == b.rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t at = 0; at <= text.size() && args.size() < 32;) {
    const size_t nul = text.find('\0', at);
    args.emplace_back(text.substr(at, nul == std::string_view::npos ? std::string_view::npos : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  const opts::ParseResult r = opts::ParseOptions(args);
  if (r.outcome == opts::ParseOutcome::kUsageError) {
    if (r.error.empty()) abort();
    return 0;
  }
  if (r.outcome != opts::ParseOutcome::kRun) return 0;
  std::vector<std::string> again = writtenBack(r.options);
  again.insert(again.end(), r.options.rules.begin(), r.options.rules.end());
  const opts::ParseResult back = opts::ParseOptions(again);
  if (back.outcome != opts::ParseOutcome::kRun || !same(back.options, r.options)) abort();
  return 0;
}
