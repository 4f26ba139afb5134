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

}  // namespace tarnwick::web
