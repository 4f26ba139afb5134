// Shared pieces of the provider tests: a scratch configuration store with
// one task, a loopback address service whose answer the test sets, the
// provider table pointed at a loopback fake, one-pass helpers, and the
// digests a fake needs to recompute a signature on its own (straight from
// OpenSSL, not through the signers under test).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ddns_task_list.h"
#include "config/store.h"
#include "config/testing/scratch_store.h"
#include "core/jsonrec.h"
#include "core/testing/assert_ok.h"
#include "ddns/provider_endpoints.h"
#include "ddns/testing/provider_endpoints.h"
#include "ddns/update_loop.h"
#include "util/testing/https_test_server.h"
#include "util/testing/log_capture.h"

namespace tarnwick::ddns::testing {

using util::testing::HttpsTestServer;
using util::testing::ReceivedRequest;
using util::testing::ServerReply;

inline ServerReply JsonReply(int status, std::string body) {
  return ServerReply{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

inline std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

inline std::string HmacRaw(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

inline std::string HmacHex(const EVP_MD* md, const std::string& key, const std::string& data) {
  const std::string mac = HmacRaw(md, key, data);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

inline std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return Hex(d, sizeof d);
}

inline std::string Base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

// RFC 3986 percent-encoding: unreserved bytes stay, all else "%XX".
inline std::string PercentEncode(const std::string& s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Decodes "%XX" (and "+" as a blank when `plus`).
inline std::string PercentDecode(const std::string& s, bool plus) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=x%20y" -> {a:1, b:"x y"}; pairs in order.
inline std::vector<std::pair<std::string, std::string>> FormPairs(const std::string& raw, bool plus = true) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= raw.size() && !raw.empty()) {
    size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    const std::string piece = raw.substr(start, end - start);
    const size_t eq = piece.find('=');
    out.emplace_back(PercentDecode(piece.substr(0, eq), plus),
                     eq == std::string::npos ? "" : PercentDecode(piece.substr(eq + 1), plus));
    start = end + 1;
  }
  return out;
}

inline std::map<std::string, std::string> FormMap(const std::string& raw, bool plus = true) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : FormPairs(raw, plus)) m[k] = v;
  return m;
}

inline boost::json::value JsonOf(const std::string& text) {
  auto v = core::jsonrec::Parse(text);
  return v.ok() ? *v : boost::json::value(nullptr);
}

// Problems a fake found in the requests it was sent; checked by the test.
class Findings {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(what));
  }
  void Expect(bool ok, const std::string& what) {
    if (!ok) Add(what);
  }
  std::vector<std::string> List() const {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> list_;
};

class ProviderTest : public tarnwick::testing::ScratchStoreTest {
 protected:
  ProviderTest() : ScratchStoreTest("ddns") {}

  void SetUp() override {
    ScratchStoreTest::SetUp();
    FreshSavedStore();
    addressService_ = std::make_unique<HttpsTestServer>([this](const ReceivedRequest&) {
      std::lock_guard lock(addressMutex_);
      return ServerReply{200, {}, "<p>your address: " + address_ + "</p>\n"};
    });
  }
  void TearDown() override {
    SetProviderEndpointsForTest({});
    ScratchStoreTest::TearDown();
  }

  // A fresh store with defaults, saved to the test's scratch file.
  void FreshSavedStore() {
    FreshStore();
    (void)config::Read(path_);  // the file of an earlier round, or none
    config::LoadDefault(-1, 16601, -1);
    ASSERT_OK(config::Save());
  }

  void SetAddress(std::string a) {
    std::lock_guard lock(addressMutex_);
    address_ = std::move(a);
  }

  // Adds an enabled task that asks the loopback address service.
  std::string AddTask(const std::string& provider, const std::string& id, const std::string& secret,
                      std::vector<std::string> domains, const std::string& ttl = "",
                      const std::string& type = "IPv4") {
    config::DDNSTask t;
    t.TaskName = provider;
    t.TaskType = type;
    t.Enable = true;
    t.GetType = "url";
    t.URL = std::vector<std::string>{addressService_->BaseURL() + "/"};
    t.Domains = std::move(domains);
    t.DNS = {provider, id, secret, ""};
    t.TTL = ttl;
    (void)config::DDNSTaskListAdd(std::move(t));
    return config::GetDDNSTaskList().back().TaskKey;
  }

  // One pass of the update loop; the stored results of the first task.
  static config::Domains Pass() {
    runOnce();
    return config::GetDDNSTaskList().front().DomainsInfo;
  }
  static const config::Domain& Only(const config::Domains& d) {
    static const config::Domain kNone = [] {
      config::Domain d;
      d.DomainName = "<no domain>";
      return d;
    }();
    return d.IpDomains && d.IpDomains->size() == 1 ? d.IpDomains->front() : kNone;
  }
  // The next pass asks the provider although the address stayed.
  static void ForceNextPass(const std::string& key) { config::SetDDNSTaskIpCacheForceCompareByTaskKey(key, true); }

  std::unique_ptr<HttpsTestServer> addressService_;
  std::mutex addressMutex_;
  std::string address_ = "203.0.113.7";  // guarded by addressMutex_
};

// A provider test against one loopback fake F (with BaseURL() and findings):
// the provider table's `Endpoint` points at it, and at the end the fake must
// have found nothing wrong and Secret() must not have reached the log. use()
// swaps in a fake made differently.
template <class F, std::string ProviderEndpoints::*Endpoint>
class FakeProviderTest : public ProviderTest {
 protected:
  virtual std::string Secret() const = 0;
  void SetUp() override {
    ProviderTest::SetUp();
    use(std::make_unique<F>());
  }
  void use(std::unique_ptr<F> f) {
    fake_ = std::move(f);
    ProviderEndpoints e;
    e.*Endpoint = fake_->BaseURL();
    SetProviderEndpointsForTest(e);
  }
  void TearDown() override {
    EXPECT_EQ(std::vector<std::string>{}, fake_->findings.List());
    EXPECT_EQ(0u, log_.Count(Secret()));
    ProviderTest::TearDown();
  }
  // A lookup answered with `status` and `body` (F's listStatus, listBody)
  // fails the one domain of a fresh task with a message holding `message`,
  // and nothing is asked after the lookup at `listPath`.
  struct FailedLookup {
    int status;
    const char* body;
    const char* message;
  };
  void ExpectFailedLookups(const std::string& provider, const std::string& id, const char* listPath,
                           std::initializer_list<FailedLookup> cases) {
    for (const FailedLookup& c : cases) {
      SCOPED_TRACE(c.body);
      FreshSavedStore();
      EXPECT_EQ(std::vector<std::string>{}, fake_->findings.List());
      use(std::make_unique<F>());
      {
        std::lock_guard lock(fake_->mutex);
        fake_->listStatus = c.status;
        fake_->listBody = c.body;
      }
      AddTask(provider, id, Secret(), {"example.com"});
      const config::Domain d = Only(Pass());
      EXPECT_EQ("失败", d.UpdateStatus);
      EXPECT_NE(std::string::npos, d.Message.find(c.message)) << d.Message;
      EXPECT_EQ(std::vector<std::string>{listPath}, fake_->Paths());
    }
  }

  std::unique_ptr<F> fake_;
  util::testing::LogCapture log_;
};

}  // namespace tarnwick::ddns::testing
