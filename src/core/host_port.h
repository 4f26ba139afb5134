// "host:port" texts as the socket layer and the admin listener read and write
// them. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::core {

// "host:port", ":port" and "[v6]:port" into host (without brackets) and port
// (as written, possibly empty or not a number: the caller checks it). false
// when there is no port separator, a bracket is missing or misplaced, or an
// unbracketed host holds a colon.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// "[host]:port" when host contains ':', else "host:port".
std::string JoinHostPort(std::string_view host, int port);

}  // namespace tarnwick::core
