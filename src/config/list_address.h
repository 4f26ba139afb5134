// Whether an address given to the list API could ever match a client. The
// admission check compares texts byte for byte with the host part the relay
// prints for a client (IPv4 dotted, IPv6 in its short lower-case form with a
// "%zone" for link-local peers, IPv4 seen through a dual-stack socket as plain
// IPv4), so an entry in any other spelling would sit in the list and never
// admit or refuse anyone. Pure function; any thread.
#pragma once

#include <string_view>

#include "core/result.h"

namespace tarnwick::config {

// The longest text a client's host part can be: an IPv6 address, '%', an
// interface name.
inline constexpr size_t kListAddressMaxSize = 45 + 1 + 15;

// Ok for a text the relay could print for a client; otherwise an error
// (code EINVAL) whose message says what is wrong and, where the address is
// merely spelt otherwise, how to write it.
core::Status CheckListAddress(std::string_view ip);

}  // namespace tarnwick::config
