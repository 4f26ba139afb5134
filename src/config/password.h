// Stored passwords (admin login, whitelist Basic authentication) are kept as
// salted PBKDF2-HMAC-SHA256 hashes in one self-describing text,
// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>". Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::config {

// A fresh salted hash of plain; "" stays "" (no password).
std::string HashPassword(std::string_view plain);

// Whether given is the password stored. An empty stored password matches
// nothing. A stored value that is not a hash is clear text written into the
// file by hand and is compared as such. Constant time in the contents.
bool VerifyPassword(std::string_view stored, std::string_view given);

bool IsPasswordHash(std::string_view stored);

// What to store when a setter receives value while current is stored:
// "" stays "", a hash is kept as is, a clear text equal to the stored
// password keeps the stored hash, any other clear text is hashed.
std::string PasswordToStore(std::string_view value, std::string_view current);

}  // namespace tarnwick::config
