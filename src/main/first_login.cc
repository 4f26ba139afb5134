#include "main/first_login.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/store.h"
#include "core/format.h"
#include "core/log.h"
#include "fileutils/fileutils.h"

namespace tarnwick::main {
namespace {

constexpr char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kLetterCount = sizeof kLetters - 1;
// Bytes at or above this are drawn again, so every letter is equally likely.
constexpr unsigned kUnbiasedBelow = 256 - 256 % kLetterCount;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

core::Result<std::string> RandomPassword(size_t length) {
  std::string out;
  unsigned char buf[64];
  while (out.size() < length) {
    const ssize_t n = ::getrandom(buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::Errorf("getrandom:%s", std::strerror(errno));
    for (ssize_t i = 0; i < n && out.size() < length; ++i) {
      if (buf[i] < kUnbiasedBelow) out += kLetters[buf[i] % kLetterCount];
    }
  }
  return out;
}

int InitAdmin(const Options& o) {
  if (o.c.empty()) {
    std::fprintf(stderr, "-initadmin needs the configuration file: -c path\n");
    return 2;
  }
  // A file that does not parse ends the process in Read, as at a normal start.
  if (config::Read(o.c).ok()) {
    core::Logf("配置文件%s已存在,管理员账号不变", config::ConfigurePath());
    return 0;
  }
  const std::string& path = config::ConfigurePath();
  if (exists(path)) {
    // There but unreadable (owner, mode): never replaced with defaults.
    core::Logf("配置文件%s无法读取,不作初始化", path);
    return 1;
  }
  auto password = RandomPassword(20);
  if (!password.ok()) {
    core::Logf("%s", password.error());
    return 1;
  }
  // The password file first: a configuration whose password nobody can read
  // would lock the administrator out.
  if (auto w = fileutils::ReplaceFileAtomically(o.initadmin, *password + "\n", 0600); !w.ok()) {
    core::Logf("保存初始密码到%s出错:%s", o.initadmin, w.error());
    return 1;
  }
  config::LoadDefault(o.pcl, static_cast<int32_t>(o.p), o.gpmc);
  config::BaseConfigure base = config::GetBaseConfigure();
  base.AdminAccount = "admin";
  base.AdminPassword = *password;  // stored as its salted hash
  if (auto s = config::SetBaseConfigure(base); !s.ok()) {
    core::Logf("保存配置到%s出错:%s", o.c, s.error());
    std::remove(o.initadmin.c_str());
    return 1;
  }
  core::Logf("已创建配置文件%s,管理员账号admin的初始密码在%s", path, o.initadmin);
  return 0;
}

}  // namespace tarnwick::main
