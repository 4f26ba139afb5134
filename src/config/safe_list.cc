#include "config/safe_list.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "config/password.h"
#include "config/safe_entries.h"
#include "core/base64.h"
#include "core/format.h"
#include "core/local_time.h"

namespace tarnwick::config {
namespace {

using namespace safe_detail;

constexpr int64_t kSecondsPerHour = 3600;

// The range of effective times whose text has a four-digit year and so
// reads back; a life far beyond either end is pinned to it instead of
// producing a text that no check could ever read.
int64_t latestEffective() {
  static const int64_t t = *core::ParseLocalTimeText(kLatestEffectiveTime);
  return t;
}
int64_t earliestEffective() {
  static const int64_t t = *core::ParseLocalTimeText("0001-01-01 00:00:00");
  return t;
}

// Now plus the life, to the whole second. 32-bit hours times 3600 stays far
// inside 64-bit seconds, so only the clamp is needed.
std::string effectiveTimeAfter(int32_t lifeHours) {
  const int64_t t = core::NowSeconds() + static_cast<int64_t>(lifeHours) * kSecondsPerHour;
  return core::LocalTimeText(std::clamp(t, earliestEffective(), latestEffective()));
}

template <class L>
std::string addOrRenew(L& list, std::string_view ip, int32_t lifeHours,
                       std::optional<std::string_view> comment) {
  std::string effective = effectiveTimeAfter(lifeHours);
  auto& entries = mutableEntriesOf(list);
  for (auto& e : entries) {
    if (e.IP == ip) {  // the first entry of the address decides; renew it in place
      e.EffectiveTime = effective;
      if (comment) e.Comment = std::string(*comment);
      return effective;
    }
  }
  typename std::remove_reference_t<decltype(entries)>::value_type item;
  item.IP = std::string(ip);
  item.EffectiveTime = effective;
  if (comment) item.Comment = std::string(*comment);
  entries.push_back(std::move(item));
  return effective;
}

// Removes the entries `drop` selects, keeping the order of the rest. A list
// with nothing to drop is left as it is (a null list stays null).
template <class L, class Pred>
bool removeIf(L& list, Pred drop) {
  const auto& view = entriesOf(list);
  if (std::none_of(view.begin(), view.end(), drop)) return false;
  auto& entries = mutableEntriesOf(list);
  entries.erase(std::remove_if(entries.begin(), entries.end(), drop), entries.end());
  return true;
}

template <class L>
bool deleteAddress(L& list, std::string_view ip) {
  return removeIf(list, [ip](const auto& e) { return e.IP == ip; });
}

template <class L>
bool setComment(L& list, std::string_view ip, std::string_view comment) {
  if (!list) return false;
  bool found = false;
  for (auto& e : *list) {
    if (e.IP != ip) continue;
    e.Comment = std::string(comment);
    found = true;
  }
  return found;
}

template <class L>
bool purge(L& list) {
  const int64_t now = core::NowSeconds();
  return removeIf(list,
                  [now](const auto& e) { return !inEffect(effectiveSeconds(e.EffectiveTime), now); });
}

template <class L>
auto copyEntries(const L& list) {
  const auto& entries = entriesOf(list);
  return std::vector<typename std::decay_t<decltype(entries)>::value_type>(entries.begin(),
                                                                           entries.end());
}

}  // namespace

ListAddResult WhiteListAdd(std::string_view ip, int32_t lifeHours,
                           std::optional<std::string_view> comment) {
  auto c = LockConfigureForWrite();
  if (lifeHours < 1) lifeHours = c->WhiteListConfigure.BaseConfigure.ActivelifeDuration;
  ListAddResult r;
  r.EffectiveTime = addOrRenew(c->WhiteListConfigure.WhiteList, ip, lifeHours, comment);
  r.SaveStatus = SaveLocked(*c);
  return r;
}

ListAddResult BlackListAdd(std::string_view ip, int32_t lifeHours,
                           std::optional<std::string_view> comment) {
  auto c = LockConfigureForWrite();
  if (lifeHours < 1) lifeHours = kBlackListDefaultLife;
  ListAddResult r;
  r.EffectiveTime = addOrRenew(c->BlackListConfigure.BlackList, ip, lifeHours, comment);
  r.SaveStatus = SaveLocked(*c);
  return r;
}

core::Status CheckListComment(std::string_view comment) {
  if (comment.size() > kListCommentMaxSize) {
    return core::Error(EINVAL, core::Sprintf("备注不能超过%d字节", static_cast<int64_t>(kListCommentMaxSize)));
  }
  for (unsigned char ch : comment) {
    // One line of text: the list page shows it in a table cell.
    if (ch < ' ' || ch == 0x7f) return core::Error(EINVAL, "备注不能包含换行等控制字符");
  }
  return core::Ok();
}

core::Status WhiteListSetComment(std::string_view ip, std::string_view comment) {
  auto c = LockConfigureForWrite();
  if (!setComment(c->WhiteListConfigure.WhiteList, ip, comment)) return core::Error(ENOENT, "该IP不在白名单中");
  return SaveLocked(*c);
}

core::Status BlackListSetComment(std::string_view ip, std::string_view comment) {
  auto c = LockConfigureForWrite();
  if (!setComment(c->BlackListConfigure.BlackList, ip, comment)) return core::Error(ENOENT, "该IP不在黑名单中");
  return SaveLocked(*c);
}

core::Status WhiteListDelete(std::string_view ip) {
  auto c = LockConfigureForWrite();
  if (!deleteAddress(c->WhiteListConfigure.WhiteList, ip)) return core::Ok();
  return SaveLocked(*c);
}

core::Status BlackListDelete(std::string_view ip) {
  auto c = LockConfigureForWrite();
  if (!deleteAddress(c->BlackListConfigure.BlackList, ip)) return core::Ok();
  return SaveLocked(*c);
}

core::Status WhiteListFlushLocked(ProgramConfigure& c) {
  if (!purge(c.WhiteListConfigure.WhiteList)) return core::Ok();
  return SaveLocked(c);
}

core::Status BlackListFlushLocked(ProgramConfigure& c) {
  if (!purge(c.BlackListConfigure.BlackList)) return core::Ok();
  return SaveLocked(c);
}

core::Status WhiteListFlush() {
  auto c = LockConfigureForWrite();
  return WhiteListFlushLocked(*c);
}

core::Status BlackListFlush() {
  auto c = LockConfigureForWrite();
  return BlackListFlushLocked(*c);
}

std::vector<WhiteListItem> GetWhiteList() {
  auto c = LockConfigureForWrite();
  (void)WhiteListFlushLocked(*c);  // a failed save does not change what is listed
  return copyEntries(c->WhiteListConfigure.WhiteList);
}

std::vector<BlackListItem> GetBlackList() {
  auto c = LockConfigureForWrite();
  (void)BlackListFlushLocked(*c);
  return copyEntries(c->BlackListConfigure.BlackList);
}

WhiteListBaseConfigure GetWhiteListBaseConfigure() {
  auto c = LockConfigureForRead();
  return c->WhiteListConfigure.BaseConfigure;
}

core::Status SetWhiteListBaseConfigure(int32_t activelifeDuration, std::string_view url,
                                       std::string_view basicAccount,
                                       std::string_view basicPassword) {
  // Hashing is deliberately slow: do it before taking the lock exclusively,
  // and redo it under the lock only if the stored password changed meanwhile.
  auto toStore = [basicPassword](const std::string& current) {
    return basicPassword.empty() ? current : PasswordToStore(basicPassword, current);
  };
  std::string current = GetWhiteListBaseConfigure().BasicPassword;
  std::string password = toStore(current);
  auto c = LockConfigureForWrite();
  auto& base = c->WhiteListConfigure.BaseConfigure;
  if (base.BasicPassword != current) password = toStore(base.BasicPassword);
  base.ActivelifeDuration = activelifeDuration;
  base.URL = std::string(url);
  base.BasicAccount = std::string(basicAccount);
  base.BasicPassword = std::move(password);
  return SaveLocked(*c);
}

bool WhiteListBasicAuthMatch(const WhiteListBaseConfigure& conf, std::string_view authorization) {
  constexpr std::string_view kScheme = "Basic ";
  const std::string& account = conf.BasicAccount;
  if (account.empty() || conf.BasicPassword.empty()) return false;
  if (!authorization.starts_with(kScheme)) return false;
  const auto decoded = core::Base64Decode(authorization.substr(kScheme.size()));
  const std::string_view given = decoded ? std::string_view(*decoded) : std::string_view();
  // The account is matched at its own length, not at the first colon, so an
  // account holding a colon is matched exactly as "account:password" would be.
  const bool shapeOk = decoded && given.size() > account.size() && given[account.size()] == ':';
  // From here on the work does not depend on what was wrong: the account is
  // compared and the password verified even when the shape already failed,
  // so the answer's timing tells nothing about the account's length.
  std::string givenAccount(account.size(), '\0');
  given.substr(0, account.size()).copy(givenAccount.data(), account.size());
  const bool accountOk = CRYPTO_memcmp(givenAccount.data(), account.data(), account.size()) == 0;
  const std::string_view givenPassword =
      shapeOk ? given.substr(account.size() + 1) : std::string_view();
  const bool passwordOk = VerifyPassword(conf.BasicPassword, givenPassword);
  return shapeOk && accountOk && passwordOk;
}

}  // namespace tarnwick::config
