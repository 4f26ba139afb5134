#include "config/store.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "base/globals.h"
#include "base/sockmap.h"
#include "config/ddns_task_list.h"
#include "config/password.h"
#include "core/ipv6_probe.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "fileutils/fileutils.h"

namespace tarnwick::config {
namespace {

std::atomic<uint64_t> generation{0};

void bumpGeneration() { generation.fetch_add(1, std::memory_order_acq_rel); }

Store& builtinStore() {
  static Store s;
  return s;
}

// The store the free functions use; null for the built-in one. Only test
// programs change it (config/testing/scratch_store.h).
std::atomic<Store*> defaultStore{nullptr};

// Passwords found in clear text (hand-edited file) are kept only as hashes.
void hashClearPasswords(ProgramConfigure& c) {
  for (std::string* p : {&c.BaseConfigure.AdminPassword,
                         &c.WhiteListConfigure.BaseConfigure.BasicPassword}) {
    if (!p->empty() && !IsPasswordHash(*p)) *p = HashPassword(*p);
  }
}

std::string fileBody(const ProgramConfigure& c) {
  boost::json::value v = core::jsonrec::ToValue(c);
  // The store never holds clear text itself, but a caller writing through the
  // guard might; such a value still reaches the disk only hashed.
  auto guard = [](boost::json::value& section, const char* key) {
    auto* s = section.if_object();
    if (!s) return;
    auto* p = s->if_contains(key);
    if (p && p->is_string() && !p->get_string().empty() &&
        !IsPasswordHash(std::string_view(p->get_string().data(), p->get_string().size()))) {
      *p = HashPassword(std::string_view(p->get_string().data(), p->get_string().size()));
    }
  };
  guard(v.as_object()["BaseConfigure"], "AdminPassword");
  guard(v.as_object()["WhiteListConfigure"].as_object()["BaseConfigure"], "BasicPassword");
  return core::jsonrec::Serialize(v, core::jsonrec::Layout::kFile);
}

bool listenOnAll(int family, int32_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // both families
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ok = ok && ::listen(fd, SOMAXCONN) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ConfigureWriteLock::ConfigureWriteLock(ConfigureWriteLock&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), c_(other.c_) {}

// The guards hand a held lock from the function that took it to the caller's
// scope, a transfer the analysis cannot follow.
ConfigureWriteLock::~ConfigureWriteLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!mutex_) return;
  bumpGeneration();
  mutex_->unlock();
}

ConfigureReadLock::ConfigureReadLock(ConfigureReadLock&& other) noexcept
    : mutex_(std::exchange(other.mutex_, nullptr)), c_(other.c_) {}

ConfigureReadLock::~ConfigureReadLock() NO_THREAD_SAFETY_ANALYSIS {
  if (mutex_) mutex_->unlock_shared();
}

ConfigureWriteLock Store::LockForWrite() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock();
  return ConfigureWriteLock(&mutex_, &conf_);
}

ConfigureReadLock Store::LockForRead() NO_THREAD_SAFETY_ANALYSIS {
  mutex_.lock_shared();
  return ConfigureReadLock(&mutex_, &conf_);
}

void Store::install(ProgramConfigure c) {
  GiveDDNSTasksUniqueKeys(c);
  *LockForWrite() = std::move(c);
}

ProgramConfigure Store::Get() { return *LockForRead(); }

Store& DefaultStore() {
  Store* s = defaultStore.load(std::memory_order_acquire);
  return s ? *s : builtinStore();
}

namespace testing_seam {
// Declared in config/testing/scratch_store.h.
Store* ExchangeDefaultStore(Store* s) {
  Store* previous = defaultStore.exchange(s, std::memory_order_acq_rel);
  bumpGeneration();  // what readers derived from the previous store is stale
  return previous;
}
}  // namespace testing_seam

ConfigureWriteLock LockConfigureForWrite() { return DefaultStore().LockForWrite(); }

ConfigureReadLock LockConfigureForRead() { return DefaultStore().LockForRead(); }

uint64_t ConfigureGeneration() { return generation.load(std::memory_order_acquire); }

ProgramConfigure GetProgramConfigure() { return DefaultStore().Get(); }

const std::string& ConfigurePath() { return DefaultStore().Path(); }

core::Result<std::string> ResolveConfigurePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  auto dir = fileutils::GetCurrentDirectory();
  if (!dir.ok()) return dir.error();
  return *dir + "/" + path;
}

core::Result<ProgramConfigure> ParseProgramConfigure(std::string_view text) {
  // Editors on some systems start a UTF-8 file with a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  ProgramConfigure c;
  auto st = core::jsonrec::Read(text, c);
  if (!st.ok()) return st.error();
  // Such an account could never be typed at the login, and the next save
  // would write its bad bytes as U+FFFD: refuse it while the file is intact.
  if (!core::jsonrec::IsValidUtf8(c.BaseConfigure.AdminAccount))
    return core::Error("BaseConfigure.AdminAccount is not valid UTF-8");
  return c;
}

void ApplyBaseFallbacks(BaseConfigure& c) {
  if (c.GlobalMaxConnections <= 0) c.GlobalMaxConnections = base::kDefaultGlobalMaxConnections;
  if (c.ProxyCountLimit <= 0) c.ProxyCountLimit = base::kDefaultGlobalProxyCountLimit;
  if (c.AdminWebListenPort <= 0) c.AdminWebListenPort = kDefaultAdminWebListenPort;
}

std::string ProgramConfigureFileText(const ProgramConfigure& c) { return fileBody(c) + "\n"; }

core::Status Store::Read(const std::string& path) {
  if (path.empty()) return core::Error("未指定配置文件路径");
  const auto where = ResolveConfigurePath(path);
  if (!where.ok()) return where.error();
  const std::string& resolved = *where;
  path_ = resolved;  // a later Save creates the file here
  // Copies left by a save that was killed half-way hold the settings
  // (password hashes too) and would pile up with every such kill.
  fileutils::RemoveStaleTemporaryFiles(resolved);
  auto text = fileutils::ReadTextFromFile(resolved);
  if (!text.ok()) return core::Error(text.error().Code(), core::Sprintf("读取配置文件出错:%s", text.error()));
  auto conf = ParseProgramConfigure(*text);
  if (!conf.ok()) return core::Error(kErrConfigureUnparsable, core::Sprintf("解析配置文件出错:%s", conf.error()));
  ApplyBaseFallbacks(conf->BaseConfigure);  // in memory only
  hashClearPasswords(*conf);
  install(std::move(*conf));
  return core::Ok();
}

void Store::LoadDefault(int64_t proxyCountLimit, int32_t adminWebListenPort,
                        int64_t globalMaxConnections) {
  ProgramConfigure c;
  c.BaseConfigure.ProxyCountLimit = proxyCountLimit;
  c.BaseConfigure.AdminWebListenPort = adminWebListenPort;
  c.BaseConfigure.GlobalMaxConnections = globalMaxConnections;
  c.WhiteListConfigure.BaseConfigure.ActivelifeDuration = kDefaultActivelifeDuration;
  ApplyBaseFallbacks(c.BaseConfigure);
  install(std::move(c));
}

core::Status Store::SaveLocked(const ProgramConfigure& c) {
  // Without a file named there is nowhere to write: the first attempt shows
  // why (the open error), later ones say so plainly.
  if (path_.empty() && triedWithoutPath_.exchange(true)) {
    return core::Error("配置文件不存在,不作保存");
  }
  // With a path every save is tried on its own: a full disk or a folder
  // remounted read-only may recover, and the next change must then reach
  // the file instead of living in memory only.
  return fileutils::SaveTextToFile(fileBody(c), path_);
}

core::Status Store::Save() {
  auto w = LockForWrite();
  return SaveLocked(*w);
}

BaseConfigure Store::GetBase() { return LockForRead()->BaseConfigure; }

core::Status Store::SetBase(const BaseConfigure& c) {
  for (;;) {
    // Hashing takes milliseconds; do it outside the lock and start over in
    // the unlikely case the stored password changed meanwhile.
    const std::string current = LockForRead()->BaseConfigure.AdminPassword;
    std::string password = PasswordToStore(c.AdminPassword, current);
    auto w = LockForWrite();
    if (w->BaseConfigure.AdminPassword != current) continue;
    w->BaseConfigure = c;
    w->BaseConfigure.AdminPassword = std::move(password);
    return SaveLocked(*w);
  }
}

void Store::SetRuleList(std::vector<ConfigureRelayRule> list) {
  auto w = LockForWrite();
  if (list.empty()) {
    w->RelayRuleList.reset();  // rebuilt from nothing: written as null
  } else {
    w->RelayRuleList = std::move(list);
  }
}

bool CheckTCPPortAvalid(int32_t port) {
  if (port < 0 || port > 65535) return false;
  // A listener on ":port" is dual-stack where the host has IPv6, else IPv4.
  return listenOnAll(core::HostHasIPv6() ? AF_INET6 : AF_INET, port);
}

core::Status Read(const std::string& path) { return DefaultStore().Read(path); }

void LoadDefault(int64_t proxyCountLimit, int32_t adminWebListenPort,
                 int64_t globalMaxConnections) {
  DefaultStore().LoadDefault(proxyCountLimit, adminWebListenPort, globalMaxConnections);
}

core::Status SaveLocked(const ProgramConfigure& c) { return DefaultStore().SaveLocked(c); }

core::Status Save() { return DefaultStore().Save(); }

BaseConfigure GetBaseConfigure() { return DefaultStore().GetBase(); }

core::Status SetBaseConfigure(const BaseConfigure& c) { return DefaultStore().SetBase(c); }

void SetConfigRuleList(std::vector<ConfigureRelayRule> list) {
  DefaultStore().SetRuleList(std::move(list));
}

}  // namespace tarnwick::config
