// gzip compression of reply bodies at zlib's default level. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::web {

// A complete gzip stream of data (an empty input gives a valid empty stream).
std::string GzipCompress(std::string_view data);
// For tests and the embedded tree's checks: false on a malformed stream.
bool GzipDecompress(std::string_view data, std::string& out);

}  // namespace tarnwick::web
