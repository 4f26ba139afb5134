#include "main/first_login.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "config/password.h"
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

// path made absolute against the working directory (as open(2) takes it)
// with its folder's symbolic links resolved.
std::string resolvedPath(const std::string& path) {
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
  }
  const size_t slash = abs.rfind('/');
  const std::string dir = abs.substr(0, slash + 1), name = abs.substr(slash + 1);
  char real[PATH_MAX];
  if (!::realpath(dir.c_str(), real)) return abs;
  return std::string(real) + "/" + name;
}

// Whether two paths name one file: the same device and inode where both
// exist, the same resolved path where neither does.
bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  const bool hasA = ::stat(a.c_str(), &sa) == 0, hasB = ::stat(b.c_str(), &sb) == 0;
  if (hasA && hasB) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (hasA || hasB) return false;
  return resolvedPath(a) == resolvedPath(b);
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
  auto confPath = config::ResolveConfigurePath(o.c);
  if (!confPath.ok()) {
    core::LogErrorf("%s", confPath.error());
    return 1;
  }
  if (sameFile(*confPath, o.initadmin)) {
    std::fprintf(stderr, "-initadmin: the password file %s is the configuration file\n",
                 o.initadmin.c_str());
    return 2;
  }
  if (auto r = config::Read(o.c); r.ok()) {
    core::Logf("配置文件%s已存在,管理员账号不变", config::ConfigurePath());
    return 0;
  } else if (r.error().Code() != ENOENT) {
    // There but unreadable (owner, mode, a folder) or unparsable: never
    // replaced with defaults.
    core::LogErrorf("%s", r.error());
    core::LogErrorf("配置文件%s无法读取,不作初始化", config::ConfigurePath());
    return 1;
  }
  const std::string& path = config::ConfigurePath();
  auto password = RandomPassword(20);
  if (!password.ok()) {
    core::LogErrorf("%s", password.error());
    return 1;
  }
  // The password file first: a configuration whose password nobody can read
  // would lock the administrator out. Made new, never over what is there:
  // an existing file may be someone else's, a link may lead anywhere.
  if (auto w = fileutils::CreateFileExclusively(o.initadmin, *password + "\n", 0600); !w.ok()) {
    core::LogErrorf("保存初始密码到%s出错:%s", o.initadmin, w.error());
    return 1;
  }
  config::LoadDefault(o.pcl, static_cast<int32_t>(o.p), o.gpmc);
  {
    auto w = config::LockConfigureForWrite();
    w->BaseConfigure.AdminAccount = "admin";
    w->BaseConfigure.AdminPassword = config::HashPassword(*password);
  }
  // Linked into place only while nothing is there, so of several first runs
  // at once exactly one creates the file and keeps its password.
  const auto linked = fileutils::LinkNewFile(path, config::ProgramConfigureFileText(config::GetProgramConfigure()), 0600);
  if (!linked.ok()) {
    std::remove(o.initadmin.c_str());  // ours: made above, and its password is in no file
    if (linked.error().Code() == EEXIST) {
      // Non-zero: a caller that goes on to use the password file (the
      // package's set-up) would find none.
      core::Logf("配置文件%s已由另一次运行创建,管理员账号不变,未写入密码文件", path);
    } else {
      core::LogErrorf("保存配置到%s出错:%s", o.c, linked.error());
    }
    return 1;
  }
  core::Logf("已创建配置文件%s,管理员账号admin的初始密码在%s", path, o.initadmin);
  return 0;
}

}  // namespace tarnwick::main
