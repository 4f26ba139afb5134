#include "core/host_port.h"

namespace tarnwick::core {

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return false;  // missing port
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return false;  // missing ']'
    if (end + 1 != i) return false;                    // missing port, or too many colons
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return false;
  if (hostport.substr(k).find(']') != std::string_view::npos) return false;
  host.assign(h);
  port.assign(hostport.substr(i + 1));
  return true;
}

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace tarnwick::core
