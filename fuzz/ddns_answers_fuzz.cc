// What the dynamic-DNS code reads from outside and encodes for signing, from
// anywhere. The first byte picks the part, the rest is its input:
//   0  address extraction from a service's page: a whole address found is a
//      canonical address that names itself and (but for a dotted IPv6 form)
//      is found again on its own;
//   1  the signers' encoders: QueryEscape round-trips through QueryUnescape,
//      escape and specialUrlEncode leave only unreserved bytes and %XX, a
//      parsed query encodes and parses back to the same values, and the
//      Alidns, Baidu and Huawei canonical forms never fail on any of it;
//   2  a provider answer (status from the next byte, then the body) decoded
//      the way every provider decodes one, into a record of the Cloudflare
//      answer's shape; quoted bodies stay within their limit;
//   3  URLs as the callback and webhook parse and log them: the logged form
//      never shows the user information.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "config/public_address.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "util/aliyun_signer.h"
#include "util/baidu_signer.h"
#include "util/http_client.h"
#include "util/huawei_signer.h"
#include "util/query_encoding.h"
#include "util/url.h"

namespace {

namespace util = tarnwick::util;
namespace config = tarnwick::config;
namespace jr = tarnwick::core::jsonrec;

struct Record {
  std::string ID, Name, Type, Content;
  bool Proxied = false;
  int TTL = 0;
};
struct Answer {
  bool Success = false;
  boost::json::value Errors;
  std::vector<Record> Result;
};
constexpr auto JsonFields(const Record*) {
  return std::tuple{jr::Field{"id", &Record::ID},           jr::Field{"name", &Record::Name},
                    jr::Field{"type", &Record::Type},       jr::Field{"content", &Record::Content},
                    jr::Field{"proxied", &Record::Proxied}, jr::Field{"ttl", &Record::TTL}};
}
constexpr auto JsonFields(const Answer*) {
  return std::tuple{jr::Field{"success", &Answer::Success}, jr::Field{"errors", &Answer::Errors},
                    jr::Field{"result", &Answer::Result}};
}

bool unreservedOrEscape(std::string_view s, bool plusAllowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') continue;
    if (c == '+' && plusAllowed) continue;
    if (c != '%' || i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])) || std::islower(static_cast<unsigned char>(s[i + 1])) ||
        std::islower(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

void addresses(std::string_view text) {
  for (bool v6 : {false, true}) {
    const auto found = config::FindWholeAddress(text, v6);
    if (!found) continue;
    if (!config::SameAddress(*found, *found)) abort();
    // The canonical text is found again on its own, except the dotted
    // form inet_ntop gives some IPv6 addresses ("::ffff:1" is
    // "::255.255.0.1"), which the IPv6 expression does not take.
    if (v6 && found->find('.') != std::string::npos) continue;
    const auto again = config::FindWholeAddress(*found, v6);
    if (!again || *again != *found) {
      std::fprintf(stderr, "found [%s] in the text, then [%s] in itself\n", found->c_str(),
                   again ? again->c_str() : "nothing");
      abort();
    }
    (void)config::IsSpecialAddress(*found);
  }
}

void encoders(std::string_view text) {
  std::string back;
  const std::string q = util::QueryEscape(text);
  if (!util::QueryUnescape(q, back) || back != text) abort();
  if (!unreservedOrEscape(q, true)) abort();
  if (!unreservedOrEscape(util::escape(text), false)) abort();
  if (!unreservedOrEscape(util::specialUrlEncode(q), false)) abort();

  const util::QueryValues values = util::ParseQuery(text);
  const util::QueryValues again = util::ParseQuery(values.Encode());
  if (again.Values() != values.Values()) abort();
  (void)util::AliyunCanonicalQuery(values);

  util::HttpRequest req;
  req.Method = "PUT";
  req.URL = "https://dns.example.com/v2/zones/" + std::string(text);
  req.Body = std::string(text);
  req.AddHeader("Content-Type", "application/json");
  req.AddHeader("X-Sdk-Date", "20260101T000000Z");
  (void)util::BaiduCanonicalURI(req);
  (void)util::CanonicalURI(req);
  (void)util::CanonicalQueryString(req);
  const auto signedHeaders = util::SignedHeaders(req);
  (void)util::CanonicalRequest(req, signedHeaders);
}

void answer(std::string_view text) {
  if (text.empty()) return;
  util::HttpResponse r;
  r.Status = 100 + static_cast<unsigned char>(text[0]) * 2;  // 100 to 610
  r.Body = std::string(text.substr(1));
  Answer out;
  (void)util::GetHTTPResponse(tarnwick::core::Result<util::HttpResponse>(r),
                              "https://api.example.com/client/v4/zones?name=x", out);
  const std::string quoted = util::BodyForMessage(r.Body);
  if (quoted.size() > util::kBodyQuoteLimit + 3) abort();  // the limit and "…"
}

void urls(std::string_view text) {
  const auto parts = util::ParseURL(text);
  const std::string logged = util::URLForLog(text);
  if (!parts || parts->UserInfo.empty()) return;
  // Where the authority begins in the logged form, the user information
  // must not (the path may hold the same bytes, and is kept).
  const size_t authority = logged.find("://");
  if (authority != std::string::npos &&
      logged.compare(authority + 3, parts->UserInfo.size() + 1, parts->UserInfo + "@") == 0) {
    std::fprintf(stderr, "[%s] logged as [%s]\n", std::string(text).c_str(), logged.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    tarnwick::core::SetLogToStdout(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: addresses(text); break;
    case 1: encoders(text); break;
    case 2: answer(text); break;
    case 3: urls(text); break;
  }
  return 0;
}
