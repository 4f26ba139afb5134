// The host's network interfaces with their addresses, for the DNS task
// form's interface choice.
#pragma once

#include <string>
#include <vector>

#include "web/http.h"

namespace tarnwick::web {

struct NetInterface {
  std::string Name;
  bool Up = false;
  std::vector<std::string> Addrs;  // "address/prefix length", IPv4 and IPv6
};

// In the order the system lists them; empty when they cannot be read.
std::vector<NetInterface> ListNetInterfaces();

Reply netinterfaces(const Request& req);  // GET "/api/netinterfaces"

}  // namespace tarnwick::web
