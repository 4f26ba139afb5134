// The host's network interfaces as address detection and the admin's
// interface choice see them, read from the kernel over rtnetlink. Called from the update loop's thread; keeps no
// state between calls.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace tarnwick::config {

struct NetInterface {
  std::string Name;
  // Addresses of one family in the kernel's order, in their usual text form
  // (IPv6 as RFC 5952, lower case).
  std::vector<std::string> Address;
};

struct NetInterfaceList {
  std::vector<NetInterface> IPv4;
  std::vector<NetInterface> IPv6;
};

// Interfaces that are up, in the kernel's order, each with its global
// unicast addresses: IPv4 (private ranges included) and IPv6 inside 2000::/3.
// IPv6 addresses that are temporary, deprecated, tentative or failed
// duplicate detection are left out. On failure prints
// "<call> failed, err: <text>" on standard output and returns the error.
core::Result<NetInterfaceList> GetNetInterface();

// Every interface the kernel lists, up or not, in its order, with all its
// IPv4 and IPv6 addresses as "address/prefix length" (IPv4 first): the
// admin's interface choice. Prints nothing.
struct InterfaceAddresses {
  std::string Name;
  bool Up = false;
  std::vector<std::string> Addrs;
};
core::Result<std::vector<InterfaceAddresses>> ListInterfaceAddresses();

// The first address of the interface named exactly `name`, or empty, with
// the log lines of each case.
std::string GetIpv4AddrFromInterface(const std::string& name);
// As above for IPv6; a non-empty `ipv6Reg` (RE2 syntax, unanchored) picks
// the first address it is found in, else the first address.
std::string GetIpv6AddrFromInterface(const std::string& name, const std::string& ipv6Reg);
// The choice itself, for one interface's addresses in the kernel's order:
// empty only when there are none; an invalid expression picks the first.
std::string PickIpv6Address(const std::vector<std::string>& addresses, const std::string& ipv6Reg);

}  // namespace tarnwick::config
