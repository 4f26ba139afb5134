#include "util/http_client.h"

#include <strings.h>

#include <memory>

#include "core/ascii.h"
#include "core/thread_annotations.h"
#include "util/curl_api.h"
#include "util/testing/seams.h"
#include "util/url.h"
#include "util/version.h"

namespace tarnwick::util {
namespace {


core::Mutex extraCAMutex;
std::string extraCA GUARDED_BY(extraCAMutex);  // test programs only

struct Transfer {
  HttpResponse response;
  size_t limit = 0;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.Body.size() + n > t->limit) {
    // Keep what fits so a message can still quote the start of it.
    t->response.Body.append(data, t->limit - t->response.Body.size());
    t->overflow = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  t->response.Body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->response.Headers.clear();  // a redirect or 100 Continue: only the last response counts
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response.Headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

struct EasyDeleter {
  const CurlApi* api;
  void operator()(CURL* c) const { api->easy_cleanup(c); }
};
struct ListDeleter {
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};

// Failures after the status line arrived are failures to read the body.
bool isReadFailure(CURLcode rc) {
  return rc == CURLE_WRITE_ERROR || rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_PARTIAL_FILE ||
         rc == CURLE_RECV_ERROR || rc == CURLE_BAD_CONTENT_ENCODING;
}

}  // namespace

std::vector<std::string> HeaderValues(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (core::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

std::optional<std::string> HeaderValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (core::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

void HttpRequest::SetHeader(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = Headers.begin(); it != Headers.end();) {
    if (!core::EqualFold(it->first, name)) {
      ++it;
    } else if (!placed) {
      it->second = std::move(value);
      placed = true;
      ++it;
    } else {
      it = Headers.erase(it);
    }
  }
  if (!placed) Headers.emplace_back(std::string(name), std::move(value));
}

void HttpRequest::AddHeader(std::string name, std::string value) {
  Headers.emplace_back(std::move(name), std::move(value));
}

void HttpRequest::DelHeader(std::string_view name) {
  std::erase_if(Headers, [&](const auto& h) { return core::EqualFold(h.first, name); });
}

const std::string& UserAgent() {
  static const std::string agent = std::string("tarnwick/") + kBuildVersion;
  return agent;
}

void TrustExtraCAForTest(std::string pem) {
  core::MutexLock lock(extraCAMutex);
  extraCA = std::move(pem);
}

core::Result<HttpResponse> SendHTTPRequest(const HttpRequest& request) {
  const auto& loaded = Curl();
  if (!loaded.ok()) return loaded.error();
  const CurlApi& curl = **loaded;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  if (!easy) return core::Error("curl_easy_init failed");
  CURL* c = easy.get();
  Transfer t;
  t.limit = request.MaxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {0};

  curl.easy_setopt(c, CURLOPT_URL, request.URL.c_str());
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Only web URLs: a task's service or callback URL must not read local files.
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.HttpsRedirectsOnly ? "https" : "http,https");
  // No proxy, whatever http_proxy and friends say.
  curl.easy_setopt(c, CURLOPT_PROXY, "");
  curl.easy_setopt(c, CURLOPT_NOPROXY, "*");
  // The connect phase includes the TLS handshake, so both share one limit.
  curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.ConnectTimeoutMs);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, request.TimeoutMs);
  curl.easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl.easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl.easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(c, CURLOPT_USERAGENT, UserAgent().c_str());
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  std::string ca;
  {
    core::MutexLock lock(extraCAMutex);
    ca = extraCA;
  }
  curl_blob blob{};
  if (!ca.empty()) {
    blob.data = ca.data();
    blob.len = ca.size();
    blob.flags = CURL_BLOB_COPY;
    curl.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  const std::string& method = request.Method;
  const bool sendsBody = !request.Body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl.easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.Body.c_str());
    if (method != "POST") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  std::unique_ptr<curl_slist, ListDeleter> list(nullptr, ListDeleter{&curl});
  auto add = [&](const std::string& line) {
    curl_slist* next = curl.slist_append(list.get(), line.c_str());
    if (next) {
      list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : request.Headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");  // no 100-continue round trip for larger bodies
  curl.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl.easy_perform(c);
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.response.Status = static_cast<int>(status);
  if (rc == CURLE_OK) return std::move(t.response);
  if (status > 0 && isReadFailure(rc)) {
    if (t.overflow) {
      t.response.ReadError = core::Errorf("response body larger than %d bytes", request.MaxBodyBytes);
    } else {
      t.response.ReadError = core::Error(errorText[0] ? errorText : curl.easy_strerror(rc));
    }
    return std::move(t.response);
  }
  return core::Error(errorText[0] ? errorText : curl.easy_strerror(rc));
}

std::string URLForLog(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) {
    // Not a URL we can split: show no more than the part before any query.
    const size_t cut = url.find_first_of("?#");
    std::string head(url.substr(0, cut));
    if (const size_t sep = head.find("://"); sep != std::string::npos) {
      const size_t at = head.find('@', sep + 3);
      const size_t slash = head.find('/', sep + 3);
      if (at != std::string::npos && (slash == std::string::npos || at < slash)) head.erase(sep + 3, at - sep - 2);
    }
    if (cut != std::string_view::npos && url[cut] == '?') head += "?…";
    return head;
  }
  u->UserInfo.clear();
  u->Fragment.clear();
  if (!u->RawQuery.empty()) {
    std::string q;
    std::string_view raw = u->RawQuery;
    while (true) {
      const size_t amp = raw.find('&');
      std::string_view piece = raw.substr(0, amp);
      if (!q.empty()) q += '&';
      const size_t eq = piece.find('=');
      q += eq == std::string_view::npos ? std::string("…") : std::string(piece.substr(0, eq)) + "=…";
      if (amp == std::string_view::npos) break;
      raw = raw.substr(amp + 1);
    }
    u->RawQuery = q;
  }
  return u->String();
}

std::string BodyForMessage(std::string_view body) {
  if (body.size() <= kBodyQuoteLimit) return std::string(body);
  size_t cut = kBodyQuoteLimit;
  // Never split a UTF-8 character: step back over continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(body.substr(0, cut)) + "…";
}

core::Result<std::string> GetHTTPResponseOrg(const core::Result<HttpResponse>& sent, std::string_view url) {
  const std::string shown = URLForLog(url);
  if (!sent.ok()) {
    core::LogWarnf("请求接口%s失败! ERROR: %s\n", shown, sent.error());
    return sent.error();
  }
  std::optional<core::Error> result;
  if (sent->ReadError) {
    core::LogWarnf("请求接口%s失败! ERROR: %s\n", shown, *sent->ReadError);
    result = *sent->ReadError;
  }
  if (sent->Status > 299) {
    auto e = core::Errorf("请求接口 %s 失败! 返回内容: %s ,返回状态码: %d\n", shown, BodyForMessage(sent->Body),
                          sent->Status);
    core::LogLine(e.Message());
    result = e;
  }
  if (result) return *result;
  return sent->Body;
}

}  // namespace tarnwick::util
