// Domain entries of a DNS task as providers expect them: each label in its
// ASCII (Punycode) form after IDNA 2008 with the UTS #46 mapping (libidn2),
// letters in lower case, and the zone found as the registrable domain of the
// Public Suffix List (libpsl, its built-in list or a newer one the system
// ships), so www.example.co.uk is record www in zone example.co.uk. The
// explicit "sub:zone" form keeps the user's own split. Pure functions; the
// suffix list is loaded once and only read afterwards, so any thread may call.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarnwick::config {

// The code of every refusal below; the message says what is wrong.
inline constexpr int kErrBadDomain = EINVAL;

struct DomainParts {
  std::string Zone;  // ASCII, e.g. example.co.uk or xn--0zwm56d.com
  std::string Sub;   // ASCII, "" for the zone itself
};

// Splits one entry (blanks at both ends already removed) into zone and
// sub-domain. One trailing dot (an absolute name) is dropped. Refused with
// kErrBadDomain and a message naming the cause: an empty label, a label
// that IDNA refuses, a name longer than 253 octets, a name that is itself a
// public suffix (co.uk, github.io) or has a single label, a zone of the
// "sub:zone" form without a dot, more than one ":".
core::Result<DomainParts> ParseDomainEntry(std::string_view entry);

// The Unicode form of an ASCII domain name, for people: each "xn--" label
// decoded; labels that do not decode stay as they are.
std::string DomainToUnicode(std::string_view ascii);

}  // namespace tarnwick::config
