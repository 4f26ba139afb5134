// The admin logins that are open at the moment: one session per login (each
// device or browser its own), at most kMaxSessions, and the token signing key.
// Both are kept in an owner-only state file beside the configuration
// ("<configuration>.login"), so a restart of the program ends no session; a
// process without a configuration file keeps them in memory only. The last
// few sessions that ended are remembered with the reason, so that a refused
// token can be told why. Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/thread_annotations.h"

namespace tarnwick::web {

// Why a session is no longer open. The texts are what the token guard sends
// in the kSessionEndHeader header of a refusal.
enum class SessionEnd {
  kOpen,         // not ended: the session holds
  kUnknown,      // no such session was ever seen here
  kRestarted,    // the token was signed by a key this process does not have
  kExpired,      // the token's lifetime passed
  kLoggedOut,    // its own logout
  kRevoked,      // ended from another session (one by one, or all at once)
  kCredentials,  // the administrator account or password changed
  kEvicted,      // the oldest of too many sessions
};
std::string_view SessionEndText(SessionEnd why);

// The reply header of a refused token that says why its session ended.
inline constexpr std::string_view kSessionEndHeader = "X-Session-End";

struct SessionInfo {
  std::string id;
  std::string account;
  std::string device;   // the browser's User-Agent, cut to kMaxDeviceText bytes
  std::string address;  // the client address of the login
  int64_t loginAt = 0;  // Unix seconds
  int64_t lastSeen = 0;
};

class SessionTable {
 public:
  static constexpr size_t kMaxSessions = 16;
  static constexpr size_t kMaxEnded = 64;
  static constexpr size_t kMaxDeviceText = 200;
  // Seen-times are written to the file at most this often per session; a
  // restart may lose less than this of a session's "last seen".
  static constexpr int64_t kSeenSaveInterval = 60;

  // A table in memory with a fresh key.
  SessionTable();

  // Reads the key and the sessions from path, or makes a fresh key (and
  // writes it) when there is no file or it cannot be read; "" keeps all in
  // memory. Called once at start, before any request.
  void Open(const std::string& path);

  // The HS256 signing key; empty only when the random source failed.
  std::string SigningKey() const;

  // Opens a session and gives its id; the oldest sessions end (kEvicted)
  // while there would be more than kMaxSessions.
  std::string Begin(std::string_view account, std::string_view device, std::string_view address,
                    int64_t now);
  // kOpen when the session holds (and notes it as seen now), else why not.
  SessionEnd Check(std::string_view id, int64_t now);
  // Ends one session; false when it was not open.
  bool End(std::string_view id, SessionEnd why);
  // Ends every open session.
  void EndAll(SessionEnd why);
  // The open sessions, the newest login first.
  std::vector<SessionInfo> List() const;

  // Test programs: a fresh table in memory with a fresh key.
  void ResetForTest();

 private:
  struct Entry {
    SessionInfo info;
    int64_t savedSeen = 0;  // lastSeen as the file has it
  };
  struct Ended {
    std::string id;
    SessionEnd why;
  };
  void rememberEndedLocked(std::string id, SessionEnd why) REQUIRES(mutex_);
  // Writes the file when there is one; the table's lock must not be held.
  void save();

  mutable core::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  std::string key_ GUARDED_BY(mutex_);
  std::vector<Entry> open_ GUARDED_BY(mutex_);    // oldest login first
  std::vector<Ended> ended_ GUARDED_BY(mutex_);   // oldest first
  core::Mutex saveMutex_;  // one write at a time, each of the latest table
};

// The process's table.
SessionTable& Sessions();

}  // namespace tarnwick::web
