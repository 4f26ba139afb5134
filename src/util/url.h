// A small absolute-URL splitter for the outbound side (signers, the webhook,
// log redaction), which keeps each part as written (still escaped), and the
// percent-decoding both the outbound side and the admin server use. Pure
// functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::util {

struct URLParts {
  std::string Scheme;    // lower-cased: "https"
  std::string UserInfo;  // "user:pass" without the "@", or empty
  std::string Host;      // as written, IPv6 literals with their brackets
  std::string Port;      // digits, or empty
  std::string Path;      // escaped, as written; may be empty
  std::string RawQuery;  // after "?", without it
  bool HasQuery = false; // a "?" was written, even with nothing after it
  std::string Fragment;  // after "#", without it

  // Host and, when written, ":" and the port.
  std::string HostPort() const;
  // The Host header libcurl sends: HostPort() without the scheme's default
  // port (443 for https, 80 for http).
  std::string HostHeader() const;
  // scheme://[userinfo@]host[:port]path[?query][#fragment]
  std::string String() const;
};

// nullopt unless the text is scheme "://" authority [path] [? query] [# fragment]
// with a non-empty host, a port of digits only, and no blank or control byte.
std::optional<URLParts> ParseURL(std::string_view url);

// Percent-decodes a path ("%2F" -> "/"; "+" stays). false when an escape is
// malformed ("%4", "%zz").
bool PathUnescape(std::string_view in, std::string& out);
// As PathUnescape, and "+" -> " " (the query form).
bool QueryUnescape(std::string_view in, std::string& out);

}  // namespace tarnwick::util
