// Percent-decoding of request paths and query strings. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::web {

// "%41" -> "A"; "+" stays "+". false when an escape is malformed.
bool PathUnescape(std::string_view in, std::string& out);
// As PathUnescape, and "+" -> " ".
bool QueryUnescape(std::string_view in, std::string& out);
// "a=1&b=x+y&c" -> {a,1},{b,"x y"},{c,""}, in order. Pairs whose escapes are
// malformed are dropped; so are empty pieces.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

// Redirects go only to paths of this server. A browser reads a Location that
// begins with "//" or "/\" as another host, so a leading run of slashes and
// backslashes (escaped ones too) becomes a single "/".
//
// From a decoded path: every byte a path may not carry as is (backslash,
// "%", "?", "#", blanks, controls, non-ASCII) is percent-escaped first.
std::string LocalRedirectPath(std::string_view decodedPath);
// From a path that is already escaped (taken from the request target).
std::string CollapseLeadingSlashes(std::string_view rawPath);

}  // namespace tarnwick::web
