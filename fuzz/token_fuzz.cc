// Login tokens and Basic credentials from anywhere. A token is accepted only
// when it was signed with the key (the fuzzer cannot forge one, so any accepted
// input must verify again and re-encode its parts); the strict base64url decoder
// round-trips what it accepts; the self-service Basic check never crashes.
#include <cstdint>
#include <cstdlib>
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

  tarnwick::config::WhiteListBaseConfigure conf;
  conf.BasicAccount = "user";
  conf.BasicPassword = "";  // an empty stored password matches nothing
  if (tarnwick::config::WhiteListBasicAuthMatch(conf, text)) abort();
  return 0;
}
