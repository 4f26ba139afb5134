// Redirect targets that stay on this server. Pure functions. (Request paths
// and queries are decoded by util::PathUnescape and util::ParseQueryPairs.)
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web {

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
