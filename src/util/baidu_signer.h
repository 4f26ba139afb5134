// Baidu Cloud request signing ("bce-auth-v1", host signed, 1800 s
// validity). Pure apart from the clock; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/http_client.h"

namespace tarnwick::util {

// Sets "Authorization" (replacing earlier values). The signed host line is
// the Host header libcurl sends for the request's URL: host, plus ":port"
// when the port is not the scheme's default.
void BaiduSigner(std::string_view accessKeyId, std::string_view secretAccessKey, HttpRequest& request);

// The URL path split at "/", each piece through escape, joined by "/",
// without one trailing "/"; "" for an empty path.
std::string BaiduCanonicalURI(const HttpRequest& request);

}  // namespace tarnwick::util
