#include "util/huawei_signer.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"
#include "util/hmac.h"
#include "util/query_encoding.h"
#include "util/url.h"

namespace tarnwick::util {
namespace {

constexpr const char* kAlgorithm = "SDK-HMAC-SHA256";
constexpr const char* kDateHeader = "X-Sdk-Date";
constexpr const char* kDateFormat = "%Y%m%dT%H%M%SZ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

std::string compact(std::time_t t) { return UTCText(t, kDateFormat); }

// A compact UTC stamp read back exactly, or nullopt.
std::optional<std::time_t> parseCompact(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), kDateFormat, &tm);
  if (end == nullptr || *end != '\0' || text.size() != 16) return std::nullopt;
  return timegm(&tm);
}

}  // namespace

std::vector<std::string> SignedHeaders(const HttpRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.Headers) names.push_back(lower(name));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string CanonicalURI(const HttpRequest& request) {
  auto u = ParseURL(request.URL);
  std::string out = EscapedPathPieces(u ? u->Path : std::string());
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string CanonicalQueryString(HttpRequest& request) {
  auto u = ParseURL(request.URL);
  if (!u) return "";
  const QueryValues params = ParseQuery(u->RawQuery);
  std::string out;
  for (const auto& [name, values] : params.Values()) {
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) {
      if (!out.empty()) out += '&';
      out += escape(name) + "=" + escape(v);
    }
  }
  // The request must go out with the query exactly as signed.
  if (u->HasQuery || !out.empty()) {
    u->RawQuery = out;
    u->HasQuery = !out.empty();
    request.URL = u->String();
  }
  return out;
}

std::string CanonicalHeaders(const HttpRequest& request, const std::vector<std::string>& signedHeaders) {
  std::string out;
  for (const auto& name : signedHeaders) {
    std::vector<std::string> values = HeaderValues(request.Headers, name);
    if (name == "host" && values.empty()) {
      if (auto u = ParseURL(request.URL)) values.push_back(u->HostHeader());
    }
    std::sort(values.begin(), values.end());
    for (const auto& v : values) out += name + ":" + trim(v) + "\n";
  }
  return out;
}

core::Result<std::string> RequestPayload(const HttpRequest& request) { return request.Body; }

core::Result<std::string> HexEncodeSHA256Hash(std::string_view body) { return HexLower(Sha256(body)); }

core::Result<std::string> CanonicalRequest(HttpRequest& request, const std::vector<std::string>& signedHeaders) {
  std::string payloadHash;
  if (auto given = request.Header("X-Sdk-Content-Sha256")) {
    payloadHash = *given;
  } else {
    auto body = RequestPayload(request);
    if (!body.ok()) return body.error();
    auto hash = HexEncodeSHA256Hash(*body);
    if (!hash.ok()) return hash.error();
    payloadHash = *hash;
  }
  std::string joined;
  for (const auto& n : signedHeaders) joined += (joined.empty() ? "" : ";") + n;
  const std::string uri = CanonicalURI(request);
  const std::string query = CanonicalQueryString(request);
  return core::Sprintf("%s\n%s\n%s\n%s\n%s\n%s", request.Method, uri, query,
                       CanonicalHeaders(request, signedHeaders), joined, payloadHash);
}

core::Result<std::string> StringToSign(std::string_view canonicalRequest, std::time_t signingTime) {
  return core::Sprintf("%s\n%s\n%s", kAlgorithm, compact(signingTime), HexLower(Sha256(canonicalRequest)));
}

core::Result<std::string> hmacsha256(std::string_view key, std::string_view data) {
  return Hmac(Digest::kSha256, key, data);
}

core::Result<std::string> SignStringToSign(std::string_view stringToSign, std::string_view secretKey) {
  auto mac = hmacsha256(secretKey, stringToSign);
  if (!mac.ok()) return mac.error();
  return HexLower(*mac);
}

std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey,
                            const std::vector<std::string>& signedHeaders) {
  std::string joined;
  for (const auto& n : signedHeaders) joined += (joined.empty() ? "" : ";") + n;
  return core::Sprintf("%s Access=%s, SignedHeaders=%s, Signature=%s", kAlgorithm, accessKey, joined, signature);
}

core::Status Signer::Sign(HttpRequest& request) const {
  std::time_t signingTime;
  auto given = request.Header(kDateHeader);
  auto parsed = given ? parseCompact(*given) : std::nullopt;
  if (parsed) {
    signingTime = *parsed;
  } else {
    signingTime = std::time(nullptr);
    request.SetHeader(kDateHeader, compact(signingTime));
  }
  const auto names = SignedHeaders(request);
  auto canonical = CanonicalRequest(request, names);
  if (!canonical.ok()) return canonical.error();
  auto sts = StringToSign(*canonical, signingTime);
  if (!sts.ok()) return sts.error();
  auto signature = SignStringToSign(*sts, Secret);
  if (!signature.ok()) return signature.error();
  request.SetHeader("Authorization", AuthHeaderValue(*signature, Key, names));
  return core::Ok();
}

}  // namespace tarnwick::util
