// Digests and MACs the signers share. Pure functions over OpenSSL; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::util {

enum class Digest { kSha1, kSha256, kMd5 };

// Raw MAC bytes.
std::string Hmac(Digest digest, std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);
std::string HexLower(std::string_view bytes);
std::string Base64(std::string_view bytes);  // standard alphabet with "=" fill

// HMAC-SHA256 of data under key, as lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace tarnwick::util
