// Alidns request signing (HMAC-SHA1, signature version 1.0) over a query
// parameter set. Safe from any thread; the nonce counter is process-wide.
#pragma once

#include <string>
#include <string_view>

#include "util/query_encoding.h"

namespace tarnwick::util {

// Adds SignatureMethod, SignatureNonce (nanoseconds since 1970, unique
// within the process even for two calls in the same nanosecond), AccessKeyId,
// SignatureVersion, Timestamp (UTC, 2022-07-18T00:30:00Z form), Format and
// Version, then "Signature". The caller sends AliyunCanonicalQuery(params)
// as the query of a GET to "/", so the server sees what was signed.
void AliyunSigner(std::string_view accessKeyId, std::string_view accessKeySecret, QueryValues& params);

// Alibaba's canonical query: names in byte order, names and values through
// escape (a blank is "%20", never "+"), pairs joined by "&".
std::string AliyunCanonicalQuery(const QueryValues& params);

// The string to sign: method "&" specialUrlEncode("/") "&"
// specialUrlEncode(AliyunCanonicalQuery(params)), so a value "x y" is signed
// as "x%2520y" and "1:2" as "1%253A2", as Alibaba documents it.
std::string makeDataToSign(std::string_view httpMethod, const QueryValues& params);

// MAC of makeDataToSign under secret + "&". Method names "HMAC-SHA1",
// "HMAC-SHA256", "HMAC-MD5"; any other name means SHA-1.
std::string HmacSign(std::string_view methodName, std::string_view httpMethod, std::string_view secret,
                     const QueryValues& params);
std::string HmacSignToB64(std::string_view methodName, std::string_view httpMethod, std::string_view secret,
                          const QueryValues& params);

}  // namespace tarnwick::util
