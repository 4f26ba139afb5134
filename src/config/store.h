// The configuration store: the process's ProgramConfigure, its reader/writer
// lock (the configuration lock) and the configuration file.
// Read and LoadDefault run once at start-up before any other thread; every
// other function may be called from any thread. The lock is not re-entrant:
// code holding a guard must not call a function here that takes the lock
// (only SaveLocked is meant to be called with the write guard held).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/program_configure.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace tarnwick::config {

class Store;

// Exclusive hold of the configuration lock. Destroying the guard bumps the
// generation, so readers that cache derived data notice the change.
class ConfigureWriteLock {
 public:
  ConfigureWriteLock(ConfigureWriteLock&& other) noexcept;
  ConfigureWriteLock& operator=(ConfigureWriteLock&&) = delete;
  ~ConfigureWriteLock();

  ProgramConfigure& operator*() { return *c_; }
  ProgramConfigure* operator->() { return c_; }

 private:
  friend class Store;
  ConfigureWriteLock(core::SharedMutex* mutex, ProgramConfigure* c) : mutex_(mutex), c_(c) {}

  core::SharedMutex* mutex_;  // held exclusively; null once moved from
  ProgramConfigure* c_;
};

// Shared hold of the configuration lock.
class ConfigureReadLock {
 public:
  ConfigureReadLock(ConfigureReadLock&& other) noexcept;
  ConfigureReadLock& operator=(ConfigureReadLock&&) = delete;
  ~ConfigureReadLock();

  const ProgramConfigure& operator*() const { return *c_; }
  const ProgramConfigure* operator->() const { return c_; }

 private:
  friend class Store;
  ConfigureReadLock(core::SharedMutex* mutex, const ProgramConfigure* c) : mutex_(mutex), c_(c) {}

  core::SharedMutex* mutex_;  // held shared; null once moved from
  const ProgramConfigure* c_;
};

// One configuration record with its lock and file path. The
// program has one, the process default that the free functions below use;
// test programs install their own for a test (config/testing/scratch_store.h).
// The members do what the free function of the same name says.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  ConfigureWriteLock LockForWrite();
  ConfigureReadLock LockForRead();
  core::Status SaveLocked(const ProgramConfigure& c);
  ProgramConfigure Get();
  const std::string& Path() const { return path_; }
  core::Status Read(const std::string& path);
  void LoadDefault(int64_t proxyCountLimit, int32_t adminWebListenPort, int64_t globalMaxConnections);
  core::Status Save();
  BaseConfigure GetBase();
  core::Status SetBase(const BaseConfigure& c);
  void SetRuleList(std::vector<ConfigureRelayRule> list);

 private:
  void install(ProgramConfigure c);

  core::SharedMutex mutex_;  // the configuration lock
  ProgramConfigure conf_ GUARDED_BY(mutex_);
  std::string path_;  // written by Read at start-up only
  // Whether a save was tried while no file was named; saves run under the
  // exclusive lock, the atomic only keeps a stray unlocked caller from
  // tearing it.
  std::atomic<bool> triedWithoutPath_{false};
};

// The process default, used by every free function of this header.
Store& DefaultStore();

ConfigureWriteLock LockConfigureForWrite();
ConfigureReadLock LockConfigureForRead();

// Writes c to the configuration file; the caller holds the write guard.
// Every save is tried on its own, so one that fails (full disk, read-only
// folder) is reported and the next one writes the whole record again. With
// no file named the first attempt reports the open error and every later
// one "配置文件不存在,不作保存". The file is replaced whole (temporary
// file, fsync, rename), so a failed save leaves the previous file as it was.
core::Status SaveLocked(const ProgramConfigure& c);

// Changes whenever the record may have changed: one count for the process,
// bumped by a write guard of any store and by a change of the default store.
uint64_t ConfigureGeneration();

// A copy of the whole record, taken under the shared lock.
ProgramConfigure GetProgramConfigure();

// The resolved path of the configuration file ("" when none was named). Set
// by Read at start-up only.
const std::string& ConfigurePath();

// Start-up: loads the file at path (relative paths against the program's
// directory) and applies the fallbacks in memory. Temporary copies that a
// killed save left beside the file are removed first. Fails with
// "未指定配置文件路径" (code 0), "读取配置文件出错:%s" (the errno of the open
// or read: start-up goes on with defaults for ENOENT only and ends for any
// other, as the file may hold what defaults would lose), "getwd: %s" (the working
// directory's errno) or, for a file that does not parse,
// "解析配置文件出错:%s" with code kErrConfigureUnparsable (start-up ends).
inline constexpr int kErrConfigureUnparsable = EBADMSG;
core::Status Read(const std::string& path);

// Start-up: the default configuration from command-line values, with the
// same fallbacks as Read. Keeps the path Read set.
void LoadDefault(int64_t proxyCountLimit, int32_t adminWebListenPort,
                 int64_t globalMaxConnections);

// Writes the whole record under the exclusive lock.
core::Status Save();

BaseConfigure GetBaseConfigure();

// Replaces the six base settings as given (no fallbacks) and saves; the
// relay engine's copy of the limits is the caller's to apply
// (relay_limits.h). A clear-text "AdminPassword" is
// stored as its hash; one that matches the stored password keeps the stored
// hash. The in-memory change stays when the save fails.
core::Status SetBaseConfigure(const BaseConfigure& c);

// The rule entries become exactly list (an empty list is stored as never
// filled). Does not save.
void SetConfigRuleList(std::vector<ConfigureRelayRule> list);

// Whether a TCP listener on all local addresses at port can be opened now.
bool CheckTCPPortAvalid(int32_t port);

// --- pieces of Read, exposed for tests and start-up diagnostics ---

// "%s/%s" of the program's directory and path unless path begins with "/";
// GetCurrentDirectory's error when the working directory cannot be read.
core::Result<std::string> ResolveConfigurePath(const std::string& path);
// Parses a file's text into a fresh record; the error is the parser's message.
// A leading UTF-8 byte-order mark is skipped; an "AdminAccount" that is not
// valid UTF-8 is refused.
core::Result<ProgramConfigure> ParseProgramConfigure(std::string_view text);
// The defaults that apply after loading: port 16601, 128 proxies, 10240
// connections for values of 0 or less.
void ApplyBaseFallbacks(BaseConfigure& c);
// The file text for c, final line end included (what Save writes; the
// configuration file's fuzz target checks that it reads back to itself).
std::string ProgramConfigureFileText(const ProgramConfigure& c);

}  // namespace tarnwick::config
