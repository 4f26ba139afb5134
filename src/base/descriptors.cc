#include "base/descriptors.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdio>

#include "base/globals.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

std::atomic<long> softLimit{-2};  // -2: not read yet
std::atomic<bool> stoppedLogged{false};
std::atomic<bool> limitLogged{false};

// Splice pipes, listening sockets of the default proxy limit and headroom.
constexpr int64_t kPipeDescriptors = 2 * 512;
constexpr int64_t kListenerHeadroom = 4 * kDefaultGlobalProxyCountLimit;

long readSoftLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  return lim.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(lim.rlim_cur);
}

long systemMaximum() {
  long n = 1 << 20;  // the kernel's default fs.nr_open
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
    if (std::fscanf(f, "%ld", &n) != 1) n = 1 << 20;
    std::fclose(f);
  }
  return n;
}

}  // namespace

long DescriptorLimit() {
  long l = softLimit.load(std::memory_order_relaxed);
  if (l == -2) {
    l = readSoftLimit();
    softLimit.store(l, std::memory_order_relaxed);
  }
  return l;
}

void RefreshDescriptorLimit() { softLimit.store(readSoftLimit(), std::memory_order_relaxed); }

bool InDescriptorReserve(int fd) {
  const long limit = DescriptorLimit();
  return limit > 0 && fd >= limit - kReservedDescriptors;
}

std::string ReserveErrorText() { return "too many open files"; }

int64_t DescriptorsNeeded(int64_t connections) {
  return 2 * connections + kPipeDescriptors + kListenerHeadroom + kReservedDescriptors;
}

long RaiseFileLimitFor(int64_t connections, bool report) {
  const int64_t need = DescriptorsNeeded(connections);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_max != RLIM_INFINITY && static_cast<int64_t>(lim.rlim_max) < need) {
      // Only a privileged process may raise the hard limit; others keep it.
      const rlim_t target = static_cast<rlim_t>(std::min<int64_t>(need, systemMaximum()));
      if (target > lim.rlim_max) {
        rlimit raised{target, target};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
      }
    }
    if (lim.rlim_cur < lim.rlim_max) {
      rlimit raised = lim;
      raised.rlim_cur = lim.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
  }
  const long now = readSoftLimit();
  softLimit.store(now, std::memory_order_relaxed);
  if (report && now >= 0 && now < need && !limitLogged.exchange(true)) {
    const int64_t room = (now - (need - 2 * connections)) / 2;
    core::Logf("打开文件数上限为%d,约可转发%d个连接(全局最大连接数%d需要%d)", now,
               room > 0 ? room : 0, connections, need);
  }
  return now;
}

void NoteStoppedForDescriptors() {
  if (stoppedLogged.exchange(true)) return;
  core::LogErrorf("文件描述符不足(上限%d,为管理端保留%d个):部分规则未能启动,请减少规则或调高打开文件数上限",
             DescriptorLimit(), kReservedDescriptors);
}

void NoteStartedWithDescriptors() { stoppedLogged.store(false, std::memory_order_relaxed); }

}  // namespace tarnwick::base
