#include "util/baidu_signer.h"

#include <ctime>

#include "core/format.h"
#include "core/thread_annotations.h"
#include "util/hmac.h"
#include "util/query_encoding.h"
#include "util/testing/seams.h"
#include "util/url.h"

namespace tarnwick::util {
namespace {

core::Mutex testClockMutex;
std::string testTimestamp GUARDED_BY(testClockMutex);

std::string utcLongNow() {
  {
    core::MutexLock lock(testClockMutex);
    if (!testTimestamp.empty()) return testTimestamp;
  }
  return UTCText(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ");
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
  // Pieces are escaped as the server sees them: decoded first.
  std::string out = EscapedPathPieces(u ? u->Path : std::string());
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
  core::MutexLock lock(testClockMutex);
  testTimestamp = std::move(timestamp);
}

}  // namespace tarnwick::util
