// What the request signers share: digests and MACs (pure functions over
// OpenSSL), UTC time stamps and the canonical path form. Safe from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarnwick::util {

enum class Digest { kSha1, kSha256, kMd5 };

// Raw MAC bytes.
std::string Hmac(Digest digest, std::string_view key, std::string_view data);
std::string Sha256(std::string_view data);
std::string HexLower(std::string_view bytes);

// HMAC-SHA256 of data under key, as lower-case hexadecimal.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

// The UTC time t through strftime's format ("%Y-%m-%dT%H:%M:%SZ").
std::string UTCText(std::time_t t, const char* format);

// The path's pieces between slashes, each percent-decoded and escaped again
// through escape() (a piece that does not decode is escaped as written), so
// the canonical form does not depend on how the caller escaped the path.
std::string EscapedPathPieces(std::string_view path);

}  // namespace tarnwick::util
