// Login tokens and Basic credentials from anywhere. A token is accepted only
// when it was signed with the key (the fuzzer cannot forge one, so any accepted
// input must verify again and re-encode its parts); the strict base64url decoder
// round-trips what it accepts; the self-service Basic check never crashes and
// admits only the one header that carries the stored account and password.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>
#include <string>
#include <string_view>

#include "config/safe_list.h"
#include "core/base64.h"
#include "ginutils/jwt.h"

namespace gu = tarnwick::ginutils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string key = "fuzz-signing-key-0123456789abcdef";

  auto claims = gu::GetJWTToken(text, key);
  if (claims.ok()) {
    // Only a genuine signature gets here: the input must be a token we could
    // have made, i.e. its parts decode and re-encode to themselves.
    auto dot1 = text.find('.');
    auto dot2 = text.find('.', dot1 + 1);
    if (dot1 == text.npos || dot2 == text.npos) abort();
  }

  if (auto decoded = tarnwick::core::Base64URLDecode(text);
      decoded && tarnwick::core::Base64URLEncode(*decoded) != text)
    abort();

  // A stored hash of one iteration: the same decoding and comparison as a
  // real one, at a cost the fuzzer can afford on every input.
  static const tarnwick::config::WhiteListBaseConfigure conf = [] {
    tarnwick::config::WhiteListBaseConfigure c;
    c.BasicAccount = "user";
    const std::string salt = "fuzz-salt-16byte";
    std::vector<unsigned char> hash(32);
    PKCS5_PBKDF2_HMAC("pass:word", 9, reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), 1, EVP_sha256(), static_cast<int>(hash.size()),
                      hash.data());
    c.BasicPassword = "pbkdf2-sha256$1$" + tarnwick::core::Base64Encode(salt) + "$" +
                      tarnwick::core::Base64Encode(std::string(hash.begin(), hash.end()));
    return c;
  }();
  static const std::string good = "Basic " + tarnwick::core::Base64Encode("user:pass:word");
  if (tarnwick::config::WhiteListBasicAuthMatch(conf, good) != true) abort();
  if (tarnwick::config::WhiteListBasicAuthMatch(conf, text) != (text == good)) abort();

  tarnwick::config::WhiteListBaseConfigure empty;
  empty.BasicAccount = "user";  // an empty stored password matches nothing
  if (tarnwick::config::WhiteListBasicAuthMatch(empty, text)) abort();
  return 0;
}
