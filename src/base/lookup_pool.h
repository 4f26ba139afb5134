// LookupPool: the few threads that look up the host names of relay targets,
// so that no relay loop ever waits in the system resolver and a slow or
// failing name holds up nobody else's.
//
// - Threads start when a lookup finds every thread busy, up to a small
//   bound, and end after a while without work (down to none): a process
//   whose rules name no host never starts one.
// - Callers asking for a name already waiting or being looked up share that
//   one lookup.
// - Names waiting for a thread are bounded; beyond the bound a lookup is
//   refused at once (error code kLookupRefused) and the refusals fold into
//   one counted log line per interval.
// - A failed name is remembered for a few seconds: lookups of it meanwhile
//   fail at once with the same error, without asking the resolver.
// - Results go back to the loop that asked, as a handler posted to it; the
//   pool never touches the caller's state.
//
// Ask and Drop may be called from any thread; mu_ guards all state.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include "base/relay_loop.h"
#include "core/log_fold.h"
#include "core/result.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

using LookupResult = core::Result<std::vector<boost::asio::ip::address>>;

// A blocking lookup of one host name, run on a pool thread: the addresses
// in the resolver's order, or an error (boost::asio::error::host_not_found,
// ...). The system resolver, or a test's (testing/seams.h).
using TargetLookupFunc = boost::system::error_code (*)(const std::string& host,
                                                       std::vector<boost::asio::ip::address>& found);

// The code of the error a refused lookup completes with: too many names
// were waiting, or no thread could be started. Such a refusal says nothing
// about the name, and the pool has already logged it.
inline constexpr int kLookupRefused = EAGAIN;

class LookupPool {
 public:
  struct Limits {
    int threads = 4;
    size_t waitingNames = 64;  // queued for a thread, not yet being looked up
    std::chrono::nanoseconds failureHold = std::chrono::seconds(5);
    std::chrono::nanoseconds idleExit = std::chrono::seconds(30);
  };

  // The process's pool, with the system resolver (or the test's).
  static LookupPool& Relay();

  LookupPool(TargetLookupFunc lookup, Limits limits);
  // Drops the lookups still waiting (their callers hear nothing) and waits
  // for the running ones.
  ~LookupPool();
  LookupPool(const LookupPool&) = delete;
  LookupPool& operator=(const LookupPool&) = delete;

  using Done = std::function<void(LookupResult)>;
  // Looks host up; `done` runs later on `loop`'s thread, never inside Ask.
  // Returns a ticket for Drop, or 0 when the answer is already on its way
  // (a remembered failure, a refusal).
  uint64_t Ask(RelayLoop& loop, const std::string& host, Done done) EXCLUDES(mu_);
  // The caller no longer waits: nothing more is posted for the ticket (a
  // completion posted before still runs). A name nobody waits for any more
  // is not looked up.
  void Drop(const std::string& host, uint64_t ticket) EXCLUDES(mu_);

  int Threads() const EXCLUDES(mu_);  // alive now

 private:
  struct Waiter {
    uint64_t ticket;
    RelayLoop* loop;
    Done done;
  };
  struct Entry {
    std::string host;
    std::vector<Waiter> waiters;
    bool running = false;
    std::list<Entry*>::iterator queued;  // in queue_ until running
  };
  struct Failure {
    core::Error error;
    int64_t until = 0;  // steady-clock nanoseconds
  };

  friend void SetTargetLookupForTest(TargetLookupFunc f);
  void forgetFailures() EXCLUDES(mu_);

  static void* threadMain(void* pool);
  void work() EXCLUDES(mu_);
  // Starts a thread; the errno of the failure, or 0.
  int spawn() REQUIRES(mu_);
  void refuse(RelayLoop& loop, Done done, core::Error error) REQUIRES(mu_);
  void rememberFailure(const std::string& host, const core::Error& error, int64_t now) REQUIRES(mu_);

  const TargetLookupFunc lookup_;
  const Limits limits_;
  core::LogFold refusedFold_;

  mutable core::Mutex mu_;
  std::condition_variable_any wake_;  // a name was queued, or the pool is going
  std::condition_variable_any gone_;  // a thread ended
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::list<Entry*> queue_ GUARDED_BY(mu_);  // oldest first
  std::unordered_map<std::string, Failure> failed_ GUARDED_BY(mu_);
  uint64_t tickets_ GUARDED_BY(mu_) = 0;
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tarnwick::base
