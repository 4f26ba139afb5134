#include "web/sessions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base64.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "fileutils/fileutils.h"
#include "ginutils/jwt.h"
#include "stringsp/random_string.h"

namespace tarnwick::web {
namespace {

constexpr int kSessionIdLength = 16;
constexpr size_t kSigningKeyBytes = 32;

struct sessionRecord {
  std::string Id;
  std::string Account;
  std::string Device;
  std::string Address;
  int64_t LoginAt = 0;
  int64_t LastSeen = 0;
};
constexpr auto JsonFields(const sessionRecord*) {
  using R = sessionRecord;
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Id", &R::Id},           jr::Field{"Account", &R::Account},
                    jr::Field{"Device", &R::Device},   jr::Field{"Address", &R::Address},
                    jr::Field{"LoginAt", &R::LoginAt}, jr::Field{"LastSeen", &R::LastSeen}};
}
struct endedRecord {
  std::string Id;
  std::string Reason;
};
constexpr auto JsonFields(const endedRecord*) {
  using R = endedRecord;
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Id", &R::Id}, jr::Field{"Reason", &R::Reason}};
}
// The state file. The key is standard Base64 of the raw key bytes.
struct stateFile {
  std::string Key;
  std::vector<sessionRecord> Sessions;
  std::vector<endedRecord> Ended;
};
constexpr auto JsonFields(const stateFile*) {
  using R = stateFile;
  namespace jr = core::jsonrec;
  return std::tuple{jr::Field{"Key", &R::Key}, jr::Field{"Sessions", &R::Sessions},
                    jr::Field{"Ended", &R::Ended}};
}

constexpr std::pair<SessionEnd, std::string_view> kEndTexts[] = {
    {SessionEnd::kOpen, "open"},          {SessionEnd::kUnknown, "unknown"},
    {SessionEnd::kRestarted, "restarted"}, {SessionEnd::kExpired, "expired"},
    {SessionEnd::kLoggedOut, "logout"},    {SessionEnd::kRevoked, "revoked"},
    {SessionEnd::kCredentials, "password"}, {SessionEnd::kEvicted, "evicted"},
};

SessionEnd endFromText(std::string_view text) {
  for (const auto& [why, t] : kEndTexts) {
    if (t == text) return why;
  }
  return SessionEnd::kUnknown;
}

std::string freshKey() {
  auto k = ginutils::NewSigningKey(kSigningKeyBytes);
  if (!k.ok()) {
    core::LogErrorf("登录令牌签名密钥生成出错:%s", k.error());
    return std::string();
  }
  return std::move(*k);
}

bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The User-Agent cut at a character boundary, so the file stays UTF-8.
std::string deviceText(std::string_view device) {
  if (device.size() <= SessionTable::kMaxDeviceText) return std::string(device);
  size_t n = SessionTable::kMaxDeviceText;
  while (n > 0 && (static_cast<unsigned char>(device[n]) & 0xC0) == 0x80) --n;
  return std::string(device.substr(0, n));
}

}  // namespace

std::string_view SessionEndText(SessionEnd why) {
  for (const auto& [w, t] : kEndTexts) {
    if (w == why) return t;
  }
  return "unknown";
}

SessionTable::SessionTable() : key_(freshKey()) {}

void SessionTable::Open(const std::string& path) {
  std::string key;
  std::vector<Entry> open;
  std::vector<Ended> ended;
  bool write = false;
  if (!path.empty()) {
    fileutils::RemoveStaleTemporaryFiles(path);
    auto text = fileutils::ReadTextFromFile(path);
    stateFile f;
    if (!text.ok()) {
      // A missing file is the first start; anything else is worth a line,
      // and either way the sessions start afresh. The key never appears in
      // the log.
      if (text.error().Code() != ENOENT) {
        core::LogErrorf("读取登录状态文件%s出错,已生成新的签名密钥,此前的登录均已失效:%s", path,
                        text.error());
      }
      write = true;
    } else if (auto st = core::jsonrec::Read(*text, f); !st.ok()) {
      core::LogErrorf("登录状态文件%s已损坏,已生成新的签名密钥,此前的登录均已失效:%s", path, st.error());
      write = true;
    } else if (auto raw = core::Base64Decode(f.Key); !raw || raw->size() < kSigningKeyBytes) {
      core::LogErrorf("登录状态文件%s中的签名密钥无效,已生成新的签名密钥,此前的登录均已失效", path);
      write = true;
    } else {
      key = std::move(*raw);
      for (auto& s : f.Sessions) {
        if (s.Id.empty() || open.size() >= kMaxSessions) continue;
        Entry e;
        e.info = {std::move(s.Id), std::move(s.Account), deviceText(s.Device), std::move(s.Address),
                  s.LoginAt, s.LastSeen};
        e.savedSeen = s.LastSeen;
        open.push_back(std::move(e));
      }
      for (auto& e : f.Ended) {
        if (!e.Id.empty()) ended.push_back({std::move(e.Id), endFromText(e.Reason)});
      }
      if (ended.size() > kMaxEnded) ended.erase(ended.begin(), ended.end() - kMaxEnded);
      // Written again so that a file left readable by others is made
      // owner-only.
      write = true;
    }
  }
  if (key.empty()) key = freshKey();
  {
    core::MutexLock lock(mutex_);
    path_ = path;
    key_ = std::move(key);
    open_ = std::move(open);
    ended_ = std::move(ended);
  }
  if (write) save();
}

std::string SessionTable::SigningKey() const {
  core::MutexLock lock(mutex_);
  return key_;
}

void SessionTable::rememberEndedLocked(std::string id, SessionEnd why) {
  ended_.push_back({std::move(id), why});
  if (ended_.size() > kMaxEnded) ended_.erase(ended_.begin());
}

std::string SessionTable::Begin(std::string_view account, std::string_view device,
                                std::string_view address, int64_t now) {
  std::string id = stringsp::GetRandomString(kSessionIdLength);
  {
    core::MutexLock lock(mutex_);
    while (open_.size() >= kMaxSessions) {
      // The oldest login gives way.
      rememberEndedLocked(std::move(open_.front().info.id), SessionEnd::kEvicted);
      open_.erase(open_.begin());
    }
    Entry e;
    e.info = {id, std::string(account), deviceText(device), std::string(address), now, now};
    e.savedSeen = now;
    open_.push_back(std::move(e));
  }
  save();
  return id;
}

SessionEnd SessionTable::Check(std::string_view id, int64_t now) {
  bool write = false;
  {
    core::MutexLock lock(mutex_);
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const Entry& e) { return sameText(e.info.id, id); });
    if (it == open_.end()) {
      for (auto e = ended_.rbegin(); e != ended_.rend(); ++e) {
        if (e->id == id) return e->why;
      }
      return SessionEnd::kUnknown;
    }
    if (now > it->info.lastSeen) it->info.lastSeen = now;
    if (it->info.lastSeen - it->savedSeen >= kSeenSaveInterval) {
      it->savedSeen = it->info.lastSeen;
      write = !path_.empty();
    }
  }
  if (write) save();
  return SessionEnd::kOpen;
}

bool SessionTable::End(std::string_view id, SessionEnd why) {
  {
    core::MutexLock lock(mutex_);
    auto it = std::find_if(open_.begin(), open_.end(),
                           [&](const Entry& e) { return sameText(e.info.id, id); });
    if (it == open_.end()) return false;
    rememberEndedLocked(std::move(it->info.id), why);
    open_.erase(it);
  }
  save();
  return true;
}

void SessionTable::EndAll(SessionEnd why) {
  {
    core::MutexLock lock(mutex_);
    if (open_.empty()) return;
    for (auto& e : open_) rememberEndedLocked(std::move(e.info.id), why);
    open_.clear();
  }
  save();
}

std::vector<SessionInfo> SessionTable::List() const {
  core::MutexLock lock(mutex_);
  std::vector<SessionInfo> out;
  for (auto it = open_.rbegin(); it != open_.rend(); ++it) out.push_back(it->info);
  return out;
}

void SessionTable::save() {
  core::MutexLock saving(saveMutex_);
  stateFile f;
  std::string path;
  {
    core::MutexLock lock(mutex_);
    if (path_.empty()) return;
    path = path_;
    f.Key = core::Base64Encode(key_);
    for (const auto& e : open_) {
      const SessionInfo& s = e.info;
      f.Sessions.push_back({s.id, s.account, s.device, s.address, s.loginAt, s.lastSeen});
    }
    for (const auto& e : ended_) f.Ended.push_back({e.id, std::string(SessionEndText(e.why))});
  }
  std::string text = core::jsonrec::Write(f, core::jsonrec::Layout::kFile);
  text += '\n';
  if (auto st = fileutils::ReplaceFileAtomically(path, text, 0600); !st.ok()) {
    core::LogErrorf("保存登录状态文件%s出错,重启后登录将失效:%s", path, st.error());
  }
}

void SessionTable::ResetForTest() {
  std::string key = freshKey();
  core::MutexLock lock(mutex_);
  path_.clear();
  key_ = std::move(key);
  open_.clear();
  ended_.clear();
}

SessionTable& Sessions() {
  static SessionTable table;
  return table;
}

}  // namespace tarnwick::web
