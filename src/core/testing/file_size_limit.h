// Test programs only: while this lives, a write past `bytes` into any file
// fails with EFBIG instead of raising SIGXFSZ (the limit binds root too), so
// a test can make a write fail half-way. Both are put back at the end, also
// when an assertion leaves early.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace tarnwick::testing {

class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : oldHandler_(std::signal(SIGXFSZ, SIG_IGN)) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    rlimit small = old_;
    small.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~ScopedFileSizeLimit() {
    if (set_) ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

  // Whether the limit is in force.
  bool ok() const { return set_; }

 private:
  void (*oldHandler_)(int);
  rlimit old_{};
  bool set_ = false;
};

}  // namespace tarnwick::testing
