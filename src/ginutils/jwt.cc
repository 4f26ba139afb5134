#include "ginutils/jwt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>

#include "core/base64.h"
#include "core/format.h"
#include "core/local_time.h"

namespace tarnwick::ginutils {
namespace {

// The header is fixed: only HS256 tokens are ever made or accepted.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

std::string openSSLError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "HMAC failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// HMAC-SHA-256 of data; empty on failure.
std::string hs256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// The numeric value of a time claim; false when it is not a number.
bool numericTime(const boost::json::value& v, double& out) {
  if (v.is_int64()) { out = static_cast<double>(v.get_int64()); return true; }
  if (v.is_uint64()) { out = static_cast<double>(v.get_uint64()); return true; }
  if (v.is_double()) { out = v.get_double(); return true; }
  return false;
}

core::Error inputData() { return core::Error(std::string(kErrInputData)); }

}  // namespace

core::Result<std::string> GetJWTTokenString(const Claims& claims, std::string_view key,
                                            std::chrono::seconds lifetime) {
  if (key.empty()) return core::Errorf("生成TokenString出错:%s", "签名密钥为空");
  Claims all;
  all["exp"] = core::NowSeconds() + lifetime.count();
  for (const auto& kv : claims) all[kv.key()] = kv.value();
  std::string signingInput = core::Base64URLEncode(kHeaderJSON);
  signingInput += '.';
  signingInput += core::Base64URLEncode(boost::json::serialize(all));
  const std::string mac = hs256(key, signingInput);
  if (mac.empty()) return core::Errorf("生成TokenString出错:%s", openSSLError());
  signingInput += '.';
  signingInput += core::Base64URLEncode(mac);
  return signingInput;
}

core::Result<Claims> GetJWTToken(std::string_view token, std::string_view key) {
  if (key.empty()) return inputData();
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return inputData();
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return inputData();
  const std::string_view headerPart = token.substr(0, dot1);
  const std::string_view claimsPart = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sigPart = token.substr(dot2 + 1);

  const auto headerBytes = core::Base64URLDecode(headerPart);
  const auto claimsBytes = core::Base64URLDecode(claimsPart);
  const auto sigBytes = core::Base64URLDecode(sigPart);
  if (!headerBytes || !claimsBytes || !sigBytes) return inputData();
  const std::string& header = *headerBytes;
  const std::string& claimsText = *claimsBytes;
  const std::string& sig = *sigBytes;
  boost::system::error_code ec;
  const boost::json::value h = boost::json::parse(header, ec);
  if (ec || !h.is_object()) return inputData();
  // The algorithm is pinned: a token naming "none", another HMAC width or
  // a public-key algorithm never reaches the signature check.
  const auto* alg = h.get_object().if_contains("alg");
  if (alg == nullptr || !alg->is_string() || alg->get_string() != "HS256") return inputData();

  const std::string want = hs256(key, token.substr(0, dot2));
  if (want.empty() || want.size() != sig.size() ||
      CRYPTO_memcmp(want.data(), sig.data(), want.size()) != 0) {
    return inputData();
  }

  boost::json::value c = boost::json::parse(claimsText, ec);
  if (ec || !c.is_object()) return inputData();
  Claims claims = std::move(c.get_object());
  const double now = static_cast<double>(core::NowSeconds());
  // Every token this program makes carries "exp"; one without it never ends.
  const auto* exp = claims.if_contains("exp");
  double expAt = 0;
  if (exp == nullptr || !numericTime(*exp, expAt)) return inputData();
  if (now > expAt) return core::Error(kExpiredCode, std::string(kErrExpired));
  if (const auto* nbf = claims.if_contains("nbf")) {
    double nbfAt = 0;
    if (!numericTime(*nbf, nbfAt)) return inputData();
    if (now < nbfAt) return core::Error(kExpiredCode, std::string(kErrExpired));
  }
  return claims;
}

// Straight from the kernel's generator: drawing through the crypto library
// at start would load its whole provider machinery (megabytes of resident
// pages) into a daemon that may never see a login.
core::Result<std::string> NewSigningKey(size_t bytes) {
  std::string key(bytes, '\0');
  size_t filled = 0;
  while (filled < bytes) {
    const ssize_t n = getrandom(key.data() + filled, bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Errorf("getrandom:%s", std::strerror(errno));
    filled += static_cast<size_t>(n);
  }
  return key;
}

}  // namespace tarnwick::ginutils
