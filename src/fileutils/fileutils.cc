#include "fileutils/fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/errno_text.h"
#include "core/format.h"
#include "core/log.h"
#include "core/thread_annotations.h"
#include "fileutils/testing/invocation_name.h"

namespace tarnwick::fileutils {
namespace {

core::Mutex invocationMutex;
std::string invocationOverride GUARDED_BY(invocationMutex);

// Lexical clean-up of a slash-separated path: no empty, "." or resolvable
// ".." elements; "" becomes ".".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}

// The directory part of p, cleaned: "a/b/c" -> "a/b", "c" -> ".".
std::string dirOf(std::string_view p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

std::string invocationName() {
  {
    core::MutexLock lock(invocationMutex);
    if (!invocationOverride.empty()) return invocationOverride;
  }
  auto cmdline = ReadTextFromFile("/proc/self/cmdline");
  if (!cmdline.ok()) return "";
  const std::string& s = *cmdline;
  return s.substr(0, s.find('\0'));
}

core::Error errnoError(const char* op, const std::string& path, int e) {
  return core::ErrnoError(e, core::Sprintf("%s %s", op, path));
}

// Where a replacement of path writes: the file it replaces (the target of a
// symbolic link at path) and the folder and name that temporary files take.
struct ReplaceTarget {
  std::string target;
  std::string dir;        // "dir/" or "." when target has no folder part
  std::string tmpPrefix;  // ".<name>.tmp-", followed by mkostemp's six characters
};

ReplaceTarget replaceTarget(const std::string& path) {
  ReplaceTarget t;
  t.target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) t.target = resolved;
  }
  const size_t slash = t.target.rfind('/');
  t.dir = slash == std::string::npos ? "." : t.target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? t.target : t.target.substr(slash + 1);
  t.tmpPrefix = "." + name + ".tmp-";
  return t;
}

constexpr size_t kTmpSuffixLength = 6;  // mkostemp's XXXXXX

bool isTemporaryName(std::string_view entry, std::string_view prefix) {
  if (entry.size() != prefix.size() + kTmpSuffixLength || !entry.starts_with(prefix)) return false;
  for (const char c : entry.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Writes all of content to fd; the errno of the failing write, or 0.
int writeAll(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A new name reaches the disk only with its folder's entry list.
core::Status syncFolder(const std::string& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::Ok();
  const int rc = ::fsync(dfd);
  const int e = errno;
  ::close(dfd);
  if (rc != 0 && e != EINVAL) return errnoError("sync", dir, e);
  return core::Ok();
}

}  // namespace

void SetInvocationNameForTest(std::string name) {
  core::MutexLock lock(invocationMutex);
  invocationOverride = std::move(name);
}

core::Result<std::string> GetCurrentDirectory() {
  const std::string dir = dirOf(invocationName());
  if (!dir.empty() && dir[0] == '/') return dir;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return core::ErrnoError(errno, "getwd");
  return cleanPath(std::string(buf) + "/" + dir);
}

core::Result<std::string> ReadTextFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return errnoError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

core::Status ReplaceFileAtomically(const std::string& path, std::string_view content,
                                   unsigned mode) {
  if (path.empty()) return errnoError("open", path, ENOENT);
  const ReplaceTarget where = replaceTarget(path);
  const std::string& target = where.target;
  const std::string& dir = where.dir;
  std::string tmp = (dir == "." ? "" : dir) + where.tmpPrefix + std::string(kTmpSuffixLength, 'X');

  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errnoError("open", tmp, errno);
  auto fail = [&](const char* op, const std::string& name, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Status(errnoError(op, name, e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", tmp, errno);
  if (const int e = writeAll(fd, content); e != 0) return fail("write", tmp, e);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail("sync", tmp, errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return core::ErrnoError(e, core::Sprintf("rename %s %s", tmp, target));
  }
  return syncFolder(dir);
}

core::Status CreateFileExclusively(const std::string& path, std::string_view content,
                                   unsigned mode) {
  if (path.empty()) return errnoError("open", path, ENOENT);
  // O_NOFOLLOW: a link planted at path must not lead the write elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return errnoError("open", path, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return core::Status(errnoError(op, path, e));
  };
  // The umask may have taken bits away; mode is what was asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (const int e = writeAll(fd, content); e != 0) return fail("write", e);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return errnoError("close", path, e);
  }
  const size_t slash = path.rfind('/');
  return syncFolder(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

core::Status LinkNewFile(const std::string& path, std::string_view content, unsigned mode) {
  if (path.empty()) return errnoError("open", path, ENOENT);
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // Not the name RemoveStaleTemporaryFiles removes: a start-up beside this
  // call would take the file away before the link. A copy is left behind
  // only if the process is killed between these few calls.
  std::string tmp = (dir == "." ? "" : dir) + "." + name + ".new-" + std::string(kTmpSuffixLength, 'X');
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errnoError("open", tmp, errno);
  auto fail = [&](const char* op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::Status(errnoError(op, tmp, e));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  if (const int e = writeAll(fd, content); e != 0) return fail("write", e);
  if (::fsync(fd) != 0 && errno != EINVAL) return fail("sync", errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return errnoError("close", tmp, e);
  }
  // link(2), unlike rename(2), never replaces what is at path.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return core::ErrnoError(e, core::Sprintf("link %s %s", tmp, path));
  return syncFolder(dir);
}

size_t RemoveStaleTemporaryFiles(const std::string& path) {
  if (path.empty()) return 0;
  const ReplaceTarget where = replaceTarget(path);
  DIR* d = ::opendir(where.dir.c_str());
  if (d == nullptr) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!isTemporaryName(e->d_name, where.tmpPrefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

core::Status SaveTextToFile(std::string_view text, const std::string& path) {
  std::string content;
  content.reserve(text.size() + 1);
  content.append(text);
  content.push_back('\n');
  auto st = ReplaceFileAtomically(path, content, 0600);
  if (!st.ok()) {
    const std::string line = st.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  return st;
}

core::Result<std::string> KeepPreviousCopy(const std::string& path, std::string_view stamp,
                                           size_t keep) {
  auto text = ReadTextFromFile(path);
  if (!text.ok()) {
    if (text.error().Code() == ENOENT) return std::string();
    return text.error();
  }
  const std::string prefix = path + ".bak-";
  std::string copy = prefix + std::string(stamp);
  core::Status made = CreateFileExclusively(copy, *text, 0600);
  // Two copies within one stamp (one second) must not overwrite each other.
  for (int n = 2; !made.ok() && made.error().Code() == EEXIST && n < 100; ++n) {
    copy = core::Sprintf("%s%s-%d", prefix, stamp, n);
    made = CreateFileExclusively(copy, *text, 0600);
  }
  if (!made.ok()) return made.error();

  const size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : prefix.substr(0, slash);
  const std::string namePrefix = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
  std::vector<std::string> copies;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > namePrefix.size() && name.starts_with(namePrefix)) copies.emplace_back(name);
    }
    ::closedir(d);
  }
  std::sort(copies.begin(), copies.end());
  for (size_t i = 0; i + keep < copies.size(); ++i) ::unlink((dir + "/" + copies[i]).c_str());
  return copy;
}

}  // namespace tarnwick::fileutils
