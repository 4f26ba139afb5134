#include "util/baidu_signer.h"

#include <ctime>
#include <mutex>

#include "core/format.h"
#include "util/hmac.h"
#include "util/query_encoding.h"
#include "util/url.h"

namespace tarnwick::util {
namespace {

std::mutex testClockMutex;
std::string testTimestamp;  // guarded by testClockMutex

std::string utcLongNow() {
  {
    std::lock_guard lock(testClockMutex);
    if (!testTimestamp.empty()) return testTimestamp;
  }
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Baidu checks the Host header it received, so sign exactly that: an explicit
// Host header when the request carries one, else what libcurl derives from
// the URL (the port only when it is not the scheme's default).
std::string hostAsSent(const HttpRequest& request) {
  if (auto h = request.Header("Host")) return *h;
  auto u = ParseURL(request.URL);
  return u ? u->HostHeader() : std::string();
}

}  // namespace

std::string BaiduCanonicalURI(const HttpRequest& request) {
  auto u = ParseURL(request.URL);
  const std::string path = u ? u->Path : std::string();
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // Pieces are escaped as the server sees them: decoded first.
    std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string decoded;
    out += escape(PathUnescape(piece, decoded) ? decoded : piece);
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void BaiduSigner(std::string_view accessKeyId, std::string_view secretAccessKey, HttpRequest& request) {
  const std::string prefix = core::Sprintf("bce-auth-v1/%s/%s/1800", accessKeyId, utcLongNow());
  // Baidu's canonical header line encodes the value like a path piece, so a
  // test server's "127.0.0.1:8443" is signed as "127.0.0.1%3A8443"; the
  // public API host has no port and is signed as it is.
  const std::string canonical = core::Sprintf("%s\n%s\n%s\n%s", request.Method, BaiduCanonicalURI(request), "",
                                              "host:" + escape(hostAsSent(request)));
  const std::string signingKey = HmacSha256Hex(secretAccessKey, prefix);
  const std::string signature = HmacSha256Hex(signingKey, canonical);
  request.SetHeader("Authorization", prefix + "/host/" + signature);
}

void SetBaiduSignerClockForTest(std::string timestamp) {
  std::lock_guard lock(testClockMutex);
  testTimestamp = std::move(timestamp);
}

}  // namespace tarnwick::util
