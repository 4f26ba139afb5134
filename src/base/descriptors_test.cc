#include "base/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tarnwick::base {
namespace {

bool mayRaiseHardLimit(const rlimit& lim) {
  if (lim.rlim_max == RLIM_INFINITY) return true;
  rlimit up{lim.rlim_cur, lim.rlim_max + 1};
  if (::setrlimit(RLIMIT_NOFILE, &up) != 0) return false;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return true;
}

TEST(Descriptors, AHardLimitTooLowForTheConnectionLimitIsRaisedWherePermitted) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  if (mayRaiseHardLimit(saved)) {
    // Lowered first (and put back after), so that there is something to do.
    rlimit low{1024, 2048};
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    const long soft = RaiseFileLimitFor(10240);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    // Two descriptors a connection, pipes, listeners and the reserve.
    EXPECT_GE(static_cast<int64_t>(now.rlim_max), DescriptorsNeeded(10240));
    EXPECT_EQ(static_cast<long>(now.rlim_cur), soft) << "the soft limit follows the hard one";
    ::setrlimit(RLIMIT_NOFILE, &saved);
  } else {
    // Unprivileged: the hard limit stays, the soft one rises to it.
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 512);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
    const long soft = RaiseFileLimitFor(int64_t{1} << 30);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(saved.rlim_max, now.rlim_max);
    EXPECT_EQ(static_cast<long>(saved.rlim_max), soft);
  }
  EXPECT_GT(DescriptorsNeeded(10240), 2 * 10240 + kReservedDescriptors);
  RefreshDescriptorLimit();
}

TEST(Descriptors, TheLastDescriptorsBelowTheLimitAreReserved) {
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(first);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(first + kReservedDescriptors + 3);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  RefreshDescriptorLimit();
  std::vector<int> open;
  int relayGot = 0;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || InDescriptorReserve(fd)) {
      if (fd >= 0) ::close(fd);
      break;
    }
    open.push_back(fd);
    ++relayGot;
  }
  EXPECT_EQ(3, relayGot);
  // The reserve is still there for everyone else.
  int others = 0;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    open.push_back(fd);
    ++others;
  }
  // Descriptors other threads hold above the lowest free one are not free.
  EXPECT_LE(others, kReservedDescriptors);
  EXPECT_GE(others, kReservedDescriptors - 8);
  for (int fd : open) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  RefreshDescriptorLimit();
}

}  // namespace
}  // namespace tarnwick::base
