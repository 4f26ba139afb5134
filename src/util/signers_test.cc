// The three signers against the providers' published examples, and the
// encodings they are built from.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/testing/assert_ok.h"
#include "util/aliyun_signer.h"
#include "util/baidu_signer.h"
#include "util/hmac.h"
#include "util/huawei_signer.h"
#include "util/query_encoding.h"
#include "util/testing/seams.h"

namespace tarnwick::util {
namespace {

struct EncodingCase {
  const char* in;
  const char* query;    // QueryEscape
  const char* escaped;  // escape
};

TEST(Encodings, EachKeepsItsOwnSet) {
  const EncodingCase cases[] = {
      {"aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"x y", "x+y", "x%20y"},
      {"1:2", "1%3A2", "1%3A2"},
      {"a+b/c", "a%2Bb%2Fc", "a%2Bb%2Fc"},
      {"*=&%", "%2A%3D%26%25", "%2A%3D%26%25"},
      {"\xe4\xb8\xad", "%E4%B8%AD", "%E4%B8%AD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(escape(c.in), c.escaped) << c.in;
  }
  EXPECT_EQ(specialUrlEncode("a=x+y&b=1%3A2*/"), "a%3Dx%20y%26b%3D1%253A2%2A%2F");
}

TEST(Encodings, ParameterSetsEncodeSortedAndParseBack) {
  QueryValues v;
  v.Add("b", "1:2");
  v.Add("a", "x y");
  v.Add("a", "z");
  EXPECT_EQ(v.Encode(), "a=x+y&a=z&b=1%3A2");
  v.Set("a", "only");
  EXPECT_EQ(v.Encode(), "a=only&b=1%3A2");

  const QueryValues p = ParseQuery("b=x+y&a=%41&&c&bad=%zz&a=2");
  EXPECT_EQ(p.Encode(), "a=A&a=2&b=x+y&c=");
  EXPECT_FALSE(p.Has("bad"));
}

// Alibaba's own examples with secret "testsecret": both spellings of the
// time parameter appear in its documentation, each with its signature.
TEST(AliyunSigner, MatchesPublishedExamples) {
  struct Case {
    const char* timeKey;
    const char* signature;
  } cases[] = {{"TimeStamp", "CT9X0VtwR86fNWSnsc6v8YGOjuE="}, {"Timestamp", "OLeaidS1JvxuMvnyHOwuJ+uX5qY="}};
  for (const auto& c : cases) {
    QueryValues p;
    p.Set(c.timeKey, "2016-02-23T12:46:24Z");
    p.Set("Format", "XML");
    p.Set("AccessKeyId", "testid");
    p.Set("Action", "DescribeRegions");
    p.Set("SignatureMethod", "HMAC-SHA1");
    p.Set("SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf");
    p.Set("Version", "2014-05-26");
    p.Set("SignatureVersion", "1.0");
    EXPECT_EQ(makeDataToSign("GET", p),
              std::string("GET&%2F&AccessKeyId%3Dtestid%26Action%3DDescribeRegions%26Format%3DXML%26SignatureMethod%3D"
                          "HMAC-SHA1%26SignatureNonce%3D3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf%26SignatureVersion%3D1.0%26") +
                  c.timeKey + "%3D2016-02-23T12%253A46%253A24Z%26Version%3D2014-05-26");
    EXPECT_EQ(HmacSignToB64("HMAC-SHA1", "GET", "testsecret", p), c.signature) << c.timeKey;
  }
}

TEST(AliyunSigner, BlankIsSignedAsEncodedPercent20AndColonAsEncodedPercent3A) {
  QueryValues p;
  p.Set("a", "x y");
  p.Set("b", "1:2");
  EXPECT_EQ(AliyunCanonicalQuery(p), "a=x%20y&b=1%3A2");
  EXPECT_EQ(makeDataToSign("GET", p), "GET&%2F&a%3Dx%2520y%26b%3D1%253A2");
}

TEST(AliyunSigner, UnknownMethodNameMeansSha1) {
  QueryValues p;
  p.Set("a", "1");
  EXPECT_EQ(HmacSign("HMAC-WHATEVER", "GET", "s", p), HmacSign("HMAC-SHA1", "GET", "s", p));
  EXPECT_EQ(HmacSign("HMAC-SHA256", "GET", "s", p).size(), 32u);
  EXPECT_EQ(HmacSign("HMAC-MD5", "GET", "s", p).size(), 16u);
}

TEST(AliyunSigner, AddsCommonParametersAndSignsThem) {
  SetAliyunSignerClockForTest("2022-07-18T00:30:00Z", "1658104200000000000");
  QueryValues p;
  p.Set("Action", "DescribeSubDomainRecords");
  p.Set("SubDomain", "www.example.com");
  AliyunSigner("id", "secret", p);
  SetAliyunSignerClockForTest("", "");
  EXPECT_EQ(p.Get("SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(p.Get("SignatureNonce"), "1658104200000000000");
  EXPECT_EQ(p.Get("AccessKeyId"), "id");
  EXPECT_EQ(p.Get("SignatureVersion"), "1.0");
  EXPECT_EQ(p.Get("Timestamp"), "2022-07-18T00:30:00Z");
  EXPECT_EQ(p.Get("Format"), "JSON");
  EXPECT_EQ(p.Get("Version"), "2015-01-09");
  QueryValues unsigned_ = p;
  unsigned_.Del("Signature");
  EXPECT_EQ(p.Get("Signature"), HmacSignToB64("HMAC-SHA1", "GET", "secret", unsigned_));
}

TEST(AliyunSigner, NoncesNeverRepeatAcrossThreads) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        QueryValues p;
        AliyunSigner("id", "s", p);
        seen[t].push_back(p.Get("SignatureNonce"));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// Huawei's signing guide: GET of the VPC list with Content-Type and Host
// signed. The query is given out of order and comes back sorted.
TEST(HuaweiSigner, MatchesPublishedExample) {
  HttpRequest r;
  r.Method = "GET";
  r.URL = "https://service.region.example.com/v1/77b6a44cba5143ab91d13ab9a8ff44fd/vpcs"
          "?marker=13551d6b-755d-4757-b956-536f674975c0&limit=2";
  r.SetHeader("Content-Type", "application/json");
  r.SetHeader("Host", "service.region.example.com");
  r.SetHeader("X-Sdk-Date", "20191115T033655Z");
  Signer s{"QTWAOYTTINDUT2QVKYUC", "MFyfvK41ba2giqM7Uio6PznpdUKGpownRZlmVmHc"};
  ASSERT_OK(s.Sign(r));
  EXPECT_EQ(*r.Header("Authorization"),
            "SDK-HMAC-SHA256 Access=QTWAOYTTINDUT2QVKYUC, SignedHeaders=content-type;host;x-sdk-date, "
            "Signature=7be6668032f70418fcc22abc52071e57aff61b84a1d2381bb430d6870f4f6ebe");
  EXPECT_EQ(*r.Header("X-Sdk-Date"), "20191115T033655Z");
  EXPECT_EQ(r.URL,
            "https://service.region.example.com/v1/77b6a44cba5143ab91d13ab9a8ff44fd/vpcs"
            "?limit=2&marker=13551d6b-755d-4757-b956-536f674975c0");
}

TEST(HuaweiSigner, CanonicalPartsFollowTheRules) {
  struct {
    const char* url;
    const char* uri;
  } uris[] = {{"https://h/v2/zones", "/v2/zones/"}, {"https://h/v2/zones/", "/v2/zones/"}, {"https://h", "/"},
              {"https://h/a%20b/%7e", "/a%20b/~/"}};
  for (const auto& c : uris) {
    HttpRequest r;
    r.URL = c.url;
    EXPECT_EQ(CanonicalURI(r), c.uri) << c.url;
  }
  HttpRequest r;
  r.URL = "https://h:8443/v2/recordsets?type=A&name=b&name=a+x";
  EXPECT_EQ(CanonicalQueryString(r), "name=a%20x&name=b&type=A");
  EXPECT_EQ(r.URL, "https://h:8443/v2/recordsets?name=a%20x&name=b&type=A");
  r.SetHeader("X-Sdk-Date", "20191115T033655Z");
  r.AddHeader("host", "ignored-case.example");
  EXPECT_EQ(CanonicalHeaders(r, {"host", "x-sdk-date"}), "host:ignored-case.example\nx-sdk-date:20191115T033655Z\n");
  r.DelHeader("host");
  EXPECT_EQ(CanonicalHeaders(r, {"host"}), "host:h:8443\n");
}

TEST(HuaweiSigner, DateHeaderIsKeptWhenReadableAndReplacedWhenNot) {
  HttpRequest r;
  r.Method = "PUT";
  r.URL = "https://dns.example/v2/zones/z/recordsets/r";
  r.Body = "{}";
  r.SetHeader("X-Sdk-Date", "yesterday");
  ASSERT_OK((Signer{"ak", "sk"}.Sign(r)));
  const std::string date = *r.Header("X-Sdk-Date");
  EXPECT_EQ(date.size(), 16u);
  EXPECT_EQ(date[8], 'T');
  EXPECT_EQ(date.back(), 'Z');
  // Only the date was there when signing; a content type added afterwards
  // is sent but not signed.
  EXPECT_NE(r.Header("Authorization")->find("SignedHeaders=x-sdk-date, "), std::string::npos);
  r.SetHeader("Content-Type", "application/json");
  EXPECT_EQ(r.Header("Authorization")->find("content-type"), std::string::npos);
}

// A 32-bit time_t (armhf without 64-bit time) would sign 1901 instead.
TEST(HuaweiSigner, SignsDatesAfter2038) {
  auto s = StringToSign("canonical", static_cast<std::time_t>(2208988800LL));  // 2040-01-01
  ASSERT_OK(s);
  EXPECT_NE(s->find("\n20400101T000000Z\n"), std::string::npos) << *s;
}

TEST(BaiduSigner, CanonicalURIDropsOneTrailingSlash) {
  struct {
    const char* url;
    const char* uri;
  } cases[] = {{"https://h/v1/dns/record/list", "/v1/dns/record/list"},
               {"https://h/v1/dns/", "/v1/dns"},
               {"https://h", ""},
               {"https://h/a%20b/%7e", "/a%20b/~"}};
  for (const auto& c : cases) {
    HttpRequest r;
    r.URL = c.url;
    EXPECT_EQ(BaiduCanonicalURI(r), c.uri) << c.url;
  }
}

// The host line is the Host header libcurl sends: with the port when it is
// not the scheme's default, without it when it is.
TEST(BaiduSigner, SignsTheHostHeaderAsSent) {
  SetBaiduSignerClockForTest("2022-07-18T00:30:00Z");
  struct {
    const char* url;
    const char* hostLine;
  } cases[] = {{"https://127.0.0.1:8443/v1/dns/record/list", "host:127.0.0.1%3A8443"},
               {"https://bcd.baidubce.com:443/v1/dns/record/list", "host:bcd.baidubce.com"},
               {"https://bcd.baidubce.com/v1/dns/record/list", "host:bcd.baidubce.com"}};
  for (const auto& c : cases) {
    HttpRequest r;
    r.Method = "POST";
    r.URL = c.url;
    r.SetHeader("Authorization", "old");
    BaiduSigner("ak", "sk", r);
    const std::string prefix = "bce-auth-v1/ak/2022-07-18T00:30:00Z/1800";
    const std::string key = HmacSha256Hex("sk", prefix);
    const std::string want = HmacSha256Hex(key, std::string("POST\n/v1/dns/record/list\n\n") + c.hostLine);
    EXPECT_EQ(HeaderValues(r.Headers, "Authorization"), std::vector<std::string>{prefix + "/host/" + want}) << c.url;
  }
  SetBaiduSignerClockForTest("");
}

}  // namespace
}  // namespace tarnwick::util
