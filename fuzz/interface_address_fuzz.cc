// The IPv6 choice among an interface's addresses by the user's expression,
// with both from anywhere (the expression is typed in the admin page): never
// crashes or hangs, gives an address of the list (empty only for none), and
// the first one the expression is found in when there is one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "config/net_interface.h"
#include "core/log.h"

namespace config = tarnwick::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (tarnwick::core::SetLogToStdout(false), true);
  (void)quiet;
  // The first line is the expression, every further line an address.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string expression(text.substr(0, nl));
  std::vector<std::string> addresses;
  for (size_t at = nl; at != std::string_view::npos && addresses.size() < 16;) {
    const size_t next = text.find('\n', at + 1);
    addresses.emplace_back(text.substr(at + 1, next == std::string_view::npos ? next : next - at - 1));
    at = next;
  }

  const std::string picked = config::PickIpv6Address(addresses, expression);
  if (addresses.empty()) {
    if (!picked.empty()) abort();
    return 0;
  }
  std::string expected = addresses.front();
  if (!expression.empty()) {
    re2::RE2::Options quietRe;
    quietRe.set_log_errors(false);
    const re2::RE2 re(expression, quietRe);
    for (const std::string& a : addresses) {
      if (re.ok() && re2::RE2::PartialMatch(a, re)) {
        expected = a;
        break;
      }
    }
  }
  if (picked != expected) abort();
  return 0;
}
