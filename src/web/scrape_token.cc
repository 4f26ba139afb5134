#include "web/scrape_token.h"

#include <openssl/crypto.h>

#include "config/store.h"
#include "core/ascii.h"
#include "core/log.h"
#include "ginutils/jwt.h"
#include "util/hmac.h"

namespace tarnwick::web {
namespace {

// 32 bytes from the cryptographic random source, written as 64 hex digits.
// With 256 random bits a plain SHA-256 is enough to keep it: a salt and a
// slow hash defend guessable passwords, and nobody can guess this token,
// not even with the stored digest in hand. It also keeps each scrape cheap.
constexpr size_t kTokenBytes = 32;

std::string storedHash() {
  auto r = config::LockConfigureForRead();
  return r->MetricsConfigure ? r->MetricsConfigure->ScrapeTokenSHA256 : std::string();
}

// Stores hash ("" removes the record) and writes the file.
core::Status storeHash(std::string hash) {
  auto w = config::LockConfigureForWrite();
  if (hash.empty()) {
    w->MetricsConfigure.reset();
  } else {
    w->MetricsConfigure = config::MetricsConfigure{std::move(hash)};
  }
  return config::SaveLocked(*w);
}

constexpr std::string_view kSaveFailed = "保存配置过程发生错误,请检测相关启动配置";

}  // namespace

std::string ScrapeTokenHash(std::string_view token) { return util::HexLower(util::Sha256(token)); }

bool ScrapeTokenAccepted(const Request& req) {
  const std::string header = req.Header("Authorization");
  std::string_view v = header;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size() || !core::EqualFold(v.substr(0, kScheme.size()), kScheme) ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return false;
  }
  v.remove_prefix(kScheme.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return false;
  const std::string stored = storedHash();
  const std::string given = ScrapeTokenHash(v);
  return !stored.empty() && stored.size() == given.size() &&
         CRYPTO_memcmp(stored.data(), given.data(), given.size()) == 0;
}

Reply newScrapeToken(const Request& req) {
  auto raw = ginutils::NewSigningKey(kTokenBytes);
  if (!raw.ok()) {
    core::LogErrorf("抓取令牌生成出错:%s", raw.error());
    return Reply::Fail("抓取令牌生成出错");
  }
  const std::string token = util::HexLower(*raw);
  const core::Status saved = storeHash(ScrapeTokenHash(token));
  core::Logf("[%s]已生成指标抓取令牌,此前的抓取令牌已失效", req.remoteIP);
  if (!saved.ok()) return Reply::Ret(2, kSaveFailed).With("token", boost::json::string(token));
  return Reply::Ret(0, "").With("token", boost::json::string(token));
}

Reply deleteScrapeToken(const Request& req) {
  const core::Status saved = storeHash("");
  core::Logf("[%s]已删除指标抓取令牌", req.remoteIP);
  if (!saved.ok()) return Reply::Ret(2, kSaveFailed);
  return Reply::Ret(0);
}

Reply scrapeTokenState(const Request&) {
  boost::json::object data;
  data["Set"] = !storedHash().empty();
  return Reply::Ret(0).With("data", std::move(data));
}

}  // namespace tarnwick::web
