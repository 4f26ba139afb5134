// Outbound HTTP for the dynamic-DNS subsystem: address services, provider
// APIs, the callback and the webhook. Every request gets a fresh libcurl easy
// handle, so nothing (connections, cookies, TLS sessions) is shared between
// requests. Safe to call from any thread; blocks the caller for at most the
// 30-second request limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/jsonrec.h"
#include "core/log.h"
#include "core/result.h"

namespace tarnwick::util {

// Provider answers are small JSON documents; address pages are smaller still.
inline constexpr size_t kProviderBodyLimit = 1 << 20;
inline constexpr size_t kAddressPageLimit = 64 << 10;
// A body quoted in a log line or a domain message is cut to this many bytes
// followed by "…".
inline constexpr size_t kBodyQuoteLimit = 512;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header helpers over an ordered list.
// All values of `name`, in order.
std::vector<std::string> HeaderValues(const HeaderList& headers, std::string_view name);
// The first value of `name`, or nullopt.
std::optional<std::string> HeaderValue(const HeaderList& headers, std::string_view name);

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  HeaderList Headers;  // sent in this order, after the User-Agent
  std::string Body;    // sent when not empty, or always for POST/PUT/PATCH
  size_t MaxBodyBytes = kProviderBodyLimit;
  // Provider calls carry secrets in headers or the query: never let a
  // redirect take them to plain http.
  bool HttpsRedirectsOnly = false;
  // Limits for connecting (TLS handshake included) and for the whole
  // request, in milliseconds.
  long ConnectTimeoutMs = 10000;
  long TimeoutMs = 30000;

  // Replaces every value of `name` (any case) by one value, kept at the
  // position of the first one (or appended).
  void SetHeader(std::string_view name, std::string value);
  void AddHeader(std::string name, std::string value);
  void DelHeader(std::string_view name);
  std::optional<std::string> Header(std::string_view name) const { return HeaderValue(Headers, name); }
};

struct HttpResponse {
  int Status = 0;
  HeaderList Headers;  // of the last response when redirects were followed
  std::string Body;    // at most the request's MaxBodyBytes
  // Set when the status line arrived but the body could not be read whole
  // (time limit, connection lost, larger than MaxBodyBytes); Body then holds
  // what was read.
  std::optional<core::Error> ReadError;

  std::optional<std::string> Header(std::string_view name) const { return HeaderValue(Headers, name); }
};

// "tarnwick/<version>", sent on every outbound request.
const std::string& UserAgent();

// Sends one request: no proxy (whatever the environment says), 10 s to
// connect and 10 s for the TLS handshake, TCP keep-alive probes every 30 s,
// 30 s for the whole request (unless the request sets shorter limits),
// certificates verified against the system's trust store, at most 10
// redirects in a row. The error (no response at all) carries libcurl's text,
// e.g. "Couldn't connect to server".
core::Result<HttpResponse> SendHTTPRequest(const HttpRequest& request);

// A URL as it may be shown: no user information, every query value replaced
// by "…", no fragment ("https://u:p@h/p?token=s#f" -> "https://h/p?token=…").
std::string URLForLog(std::string_view url);
// The body cut to kBodyQuoteLimit bytes (at a UTF-8 character boundary)
// followed by "…"; shorter bodies unchanged.
std::string BodyForMessage(std::string_view body);

// The raw body of a sent request. Fails (and logs) when the request got no
// response ("请求接口%s失败! ERROR: %s\n"), when the body could not be read
// whole (same format), or when the status is above 299 ("请求接口 %s 失败!
// 返回内容: %s ,返回状态码: %d\n", the body quoted through BodyForMessage).
// `url` is shown through URLForLog.
core::Result<std::string> GetHTTPResponseOrg(const core::Result<HttpResponse>& sent, std::string_view url);

// As GetHTTPResponseOrg, then a non-empty body is decoded as JSON into `out`
// (keys matched exactly or without regard to case; unknown keys ignored). A
// body that does not decode logs and returns "请求接口%s解析json结果失败!
// ERROR: %s\n". An empty body with a status up to 299 leaves `out` as it is.
template <class T>
core::Status GetHTTPResponse(const core::Result<HttpResponse>& sent, std::string_view url, T& out) {
  auto body = GetHTTPResponseOrg(sent, url);
  if (!body.ok()) return body.error();
  if (body->empty()) return core::Ok();
  if (auto st = core::jsonrec::Read(*body, out); !st.ok()) {
    auto e = core::Errorf("请求接口%s解析json结果失败! ERROR: %s\n", URLForLog(url), st.error());
    core::LogLine(e.Message());
    return e;
  }
  return core::Ok();
}

}  // namespace tarnwick::util
