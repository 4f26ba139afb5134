#include "util/aliyun_signer.h"

#include <atomic>
#include <chrono>
#include <ctime>

#include "core/base64.h"
#include "core/thread_annotations.h"
#include "util/hmac.h"
#include "util/testing/seams.h"

namespace tarnwick::util {
namespace {

core::Mutex testClockMutex;
std::string testTimestamp GUARDED_BY(testClockMutex);
std::string testNonce GUARDED_BY(testClockMutex);

// Nanoseconds since 1970, strictly increasing across the process: two
// requests in the same nanosecond (or after the clock stepped back) still
// get different nonces, which Alibaba requires to reject replays.
std::string nextNonce() {
  static std::atomic<int64_t> last{0};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  int64_t next;
  do {
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return std::to_string(next);
}

Digest digestByName(std::string_view name) {
  if (name == "HMAC-SHA256") return Digest::kSha256;
  if (name == "HMAC-MD5") return Digest::kMd5;
  return Digest::kSha1;  // "HMAC-SHA1" and every name the table lacks
}

}  // namespace

std::string AliyunCanonicalQuery(const QueryValues& params) {
  std::string out;
  for (const auto& [name, values] : params.Values()) {
    const std::string key = escape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += escape(v);
    }
  }
  return out;
}

std::string makeDataToSign(std::string_view httpMethod, const QueryValues& params) {
  std::string s(httpMethod);
  s += '&';
  s += specialUrlEncode("/");
  s += '&';
  s += specialUrlEncode(AliyunCanonicalQuery(params));
  return s;
}

std::string HmacSign(std::string_view methodName, std::string_view httpMethod, std::string_view secret,
                     const QueryValues& params) {
  const std::string key = std::string(secret) + "&";
  return Hmac(digestByName(methodName), key, makeDataToSign(httpMethod, params));
}

std::string HmacSignToB64(std::string_view methodName, std::string_view httpMethod, std::string_view secret,
                          const QueryValues& params) {
  return core::Base64Encode(HmacSign(methodName, httpMethod, secret, params));
}

void AliyunSigner(std::string_view accessKeyId, std::string_view accessKeySecret, QueryValues& params) {
  std::string timestamp, nonce;
  {
    core::MutexLock lock(testClockMutex);
    timestamp = testTimestamp;
    nonce = testNonce;
  }
  params.Set("SignatureMethod", "HMAC-SHA1");
  params.Set("SignatureNonce", nonce.empty() ? nextNonce() : nonce);
  params.Set("AccessKeyId", std::string(accessKeyId));
  params.Set("SignatureVersion", "1.0");
  params.Set("Timestamp", timestamp.empty() ? UTCText(std::time(nullptr), "%Y-%m-%dT%H:%M:%SZ") : timestamp);
  params.Set("Format", "JSON");
  params.Set("Version", "2015-01-09");
  params.Del("Signature");  // a set signed before must not sign its old signature
  params.Set("Signature", HmacSignToB64("HMAC-SHA1", "GET", accessKeySecret, params));
}

void SetAliyunSignerClockForTest(std::string timestamp, std::string nonce) {
  core::MutexLock lock(testClockMutex);
  testTimestamp = std::move(timestamp);
  testNonce = std::move(nonce);
}

}  // namespace tarnwick::util
