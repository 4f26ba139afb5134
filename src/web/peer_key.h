// What the admin server counts per source: the client address, except that
// an IPv6 address counts as its /64 network, since one host commonly holds a
// whole /64 and could otherwise pose as millions of sources. Pure function.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web {

// "192.168.1.9" -> "192.168.1.9"; "2001:db8:1:2:a:b:c:d" -> "2001:db8:1:2::/64";
// text that is no address stays as it is.
std::string PeerKey(std::string_view clientAddress);

}  // namespace tarnwick::web
