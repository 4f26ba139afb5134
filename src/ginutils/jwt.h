// Login tokens in the compact signed JSON Web Token form, HS256 only: three
// base64url parts joined by dots, HMAC-SHA-256 over the first two. Stateless;
// every function may be called from any thread.
#pragma once

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarnwick::ginutils {

using Claims = boost::json::object;

// Error texts of GetJWTToken.
inline constexpr std::string_view kErrExpired = "errExpired";
inline constexpr std::string_view kErrInputData = "errInputData";
// The code of the "errExpired" error, for callers to tell it from the others.
inline constexpr int kExpiredCode = ETIME;

// Sets "exp" to now plus the lifetime (whole Unix seconds), then the given
// claims (a given "exp" wins), and signs with key. The error reads
// "生成TokenString出错:<why>"; an empty key cannot sign.
core::Result<std::string> GetJWTTokenString(const Claims& claims, std::string_view key,
                                            std::chrono::seconds lifetime);

// Verifies a token and gives its claims. "errExpired" when it is well-formed
// and signed by key but "exp" has passed (it is valid during the second "exp"
// names) or "nbf" is still ahead; "errInputData" for everything else: not
// three base64url parts, a header that does not name HS256 ("none" included),
// a signature that does not verify, claims that are not an object, a missing
// or non-numeric "exp", an empty key.
core::Result<Claims> GetJWTToken(std::string_view token, std::string_view key);

// A signing key of `bytes` bytes from the cryptographic random source.
core::Result<std::string> NewSigningKey(size_t bytes = 32);

}  // namespace tarnwick::ginutils
