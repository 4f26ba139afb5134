// Finding a task's public address: from address web services, or from a
// network interface (net_interface.h). Failures are logged, never returned:
// the result is an address or empty text. Called from the update loop's
// thread; no lock, no state between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::config {

// What a task says about where its address comes from.
struct AddressSource {
  bool IPv6 = false;           // TaskType "IPv6"
  bool FromInterface = false;  // GetType "netInterface"
  std::vector<std::string> URLs;
  std::string NetInterface;
  std::string IPv6Reg;
  bool AllowPrivate = false;  // the task's AllowPrivateAddress
};

// Each address service gets this long, connection included, so that a
// service that hangs costs a pass seconds rather than the outbound client's
// 30: a list of n services is done within n times this.
inline constexpr long kAddressServiceTimeoutMs = 5000;

// The address as text (canonical form), or empty.
std::string GetPublicAddress(const AddressSource& source);

// Asks each URL in order (trimmed, GET, body read up to 64 KiB, at most
// kAddressServiceTimeoutMs) and gives the first whole public address of the
// family found in an answer with a status up to 299. Services that fail,
// answer above 299, answer without an address or with a special one are
// logged and skipped; so are private and shared ones unless `allowPrivate`.
std::string GetIpv4AddrFromURLs(const std::vector<std::string>& urls, bool allowPrivate = false);
std::string GetIpv6AddrFromURLs(const std::vector<std::string>& urls, bool allowPrivate = false);

// The first match of the family's expression in `text` that is a whole
// address (parses, and no letter, digit, dot or colon right before or after
// it), in canonical text form.
std::optional<std::string> FindWholeAddress(std::string_view text, bool ipv6);

// True for 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.168/16,
// ::, ::1, ::ffff:0:0/96, fc00::/7 and fe80::/10 (documentation ranges count
// as public). Text that is not an address counts as special.
bool IsSpecialAddress(std::string_view address);

// The part of those a task may choose to publish: 10/8, 100.64/10,
// 172.16/12, 192.168/16 and fc00::/7.
bool IsPrivateAddress(std::string_view address);

// Two texts name the same address ("2001:DB8::5" and "2001:db8:0::5");
// false when either does not parse.
bool SameAddress(std::string_view a, std::string_view b);

}  // namespace tarnwick::config
