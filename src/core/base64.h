// Base64 in the two spellings the program meets: the standard alphabet with
// "=" fill (Basic authentication, password hashes, provider signatures) and
// the URL alphabet without fill (token parts). Decoding is strict: only the
// one canonical spelling of each byte string is accepted (no blanks, no
// missing or extra fill, unused bits zero), so comparing decoded values is the
// same as comparing texts. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::core {

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view bytes);
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace tarnwick::core
