// Huawei Cloud request signing ("SDK-HMAC-SHA256"). The request is changed
// in place: X-Sdk-Date is added when missing or unreadable, the query is
// rewritten in canonical order so it goes out exactly as signed, and
// Authorization is set. Headers added after Sign are not signed. Safe from
// any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "util/http_client.h"

namespace tarnwick::util {

class Signer {
 public:
  std::string Key;     // access key
  std::string Secret;  // secret key

  core::Status Sign(HttpRequest& request) const;
};

// Lower-cased names of every header the request carries, in byte order.
std::vector<std::string> SignedHeaders(const HttpRequest& request);
// method \n CanonicalURI \n CanonicalQueryString \n CanonicalHeaders \n
// signed names joined by ";" \n payload hash. Rewrites the request's query.
core::Result<std::string> CanonicalRequest(HttpRequest& request, const std::vector<std::string>& signedHeaders);
// The path's pieces through escape, joined by "/", always ending in "/".
std::string CanonicalURI(const HttpRequest& request);
// The query's names in byte order, each name's values in byte order, as
// escape(name)=escape(value) joined by "&"; the request's URL gets this query.
std::string CanonicalQueryString(HttpRequest& request);
// "name:value\n" for each signed name and each of its values in byte order,
// values trimmed; "host" is the request's Host header when it carries one,
// else the Host libcurl sends for the URL.
std::string CanonicalHeaders(const HttpRequest& request, const std::vector<std::string>& signedHeaders);
core::Result<std::string> RequestPayload(const HttpRequest& request);
core::Result<std::string> HexEncodeSHA256Hash(std::string_view body);
// "SDK-HMAC-SHA256\n" + 20191115T033655Z form + "\n" + hex SHA-256 of the canonical request.
core::Result<std::string> StringToSign(std::string_view canonicalRequest, std::time_t signingTime);
core::Result<std::string> SignStringToSign(std::string_view stringToSign, std::string_view secretKey);
core::Result<std::string> hmacsha256(std::string_view key, std::string_view data);
std::string AuthHeaderValue(std::string_view signature, std::string_view accessKey,
                            const std::vector<std::string>& signedHeaders);

}  // namespace tarnwick::util
