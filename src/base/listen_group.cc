#include "base/listen_group.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/descriptors.h"
#include "base/globals.h"
#include "base/testing/seams.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

constexpr int kMaxGroupSize = 4;
std::atomic<int> groupSizeForTest{0};

int portOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

int ListenGroupSize(int loops) {
  const int fixed = groupSizeForTest.load(std::memory_order_relaxed);
  if (fixed > 0) return std::max(1, std::min(fixed, loops));
  // The listeners of a full proxy limit (a TCP and a UDP proxy per port)
  // take at most a quarter of the descriptors: under a limit of 1024 every
  // proxy listens with one socket.
  const long limit = DescriptorLimit();
  const long perSocket = 2 * 4 * kDefaultGlobalProxyCountLimit;
  const long budget = limit < 0 ? kMaxGroupSize : (limit - kReservedDescriptors) / perSocket;
  return static_cast<int>(std::max<long>(1, std::min<long>({loops, kMaxGroupSize, budget})));
}

void SetListenGroupSizeForTest(int n) { groupSizeForTest.store(n, std::memory_order_relaxed); }

void CloseListenGroup(ListenGroup& g) {
  for (int fd : g.fds) ::close(fd);
  g.fds.clear();
}

namespace {

// joinPort > 0: every socket joins the group already on that port.
core::Result<ListenGroup> openGroup(std::string_view network, const std::string& listenAddress,
                                    const ResolvedAddress& at, int count, int type,
                                    const std::function<void(int fd)>& configure, bool joinable,
                                    int joinPort) {
  // Of several addresses the first IPv4 one: a name that resolves to both
  // families is listened on once.
  boost::asio::ip::address addr = at.addresses.front();
  for (const auto& a : at.addresses) {
    if (a.is_v4()) {
      addr = a;
      break;
    }
  }
  sockaddr_storage ss{};
  socklen_t ssLen = 0;
  if (addr.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(at.port);
    const auto b = addr.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), reinterpret_cast<uint8_t*>(&in.sin_addr));
    ssLen = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(at.port);
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), in6.sin6_addr.s6_addr);
    in6.sin6_scope_id = addr.to_v6().scope_id();
    ssLen = sizeof in6;
  }
  ListenGroup g;
  g.family = ss.ss_family;
  const int one = 1;
  auto fail = [&](const char* op, int err) -> core::Result<ListenGroup> {
    CloseListenGroup(g);
    return core::Error(err, core::Sprintf("listen %s %s: %s: %s", network, listenAddress, op,
                                          err == EMFILE ? ReserveErrorText() : ErrnoText(err)));
  };
  auto setPort = [&](int port) {
    if (ss.ss_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(static_cast<uint16_t>(port));
    }
  };
  auto openOne = [&](bool reusePort, const char*& op) {
    op = "socket";
    const int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    if (InDescriptorReserve(fd)) {
      ::close(fd);
      return -EMFILE;
    }
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6) {
      const int v6only = at.dualStack ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (configure) configure(fd);
    op = "setsockopt";
    if (reusePort && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    op = "bind";
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), ssLen) != 0) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  };
  const char* op = "";
  bool probed = false;
  if (joinPort > 0) {
    g.port = joinPort;
    setPort(joinPort);
    probed = true;
  } else if (type == SOCK_DGRAM && count > 1) {
    // A UDP group forms at bind time, so every member binds with the
    // option; a plain bind first tells whether somebody else holds the port
    // (and picks the port when the listen port is 0).
    const int probe = openOne(false, op);
    if (probe < 0) return fail(op, -probe);
    g.port = portOf(probe);
    setPort(g.port);
    ::close(probe);
    probed = true;
  }
  for (int i = 0; i < count; ++i) {
    const int fd = openOne(probed || i > 0, op);
    if (fd < 0) return fail(op, -fd);
    g.fds.push_back(fd);
    if (i == 0 && !probed) {
      // A TCP group forms at listen time: the first socket bound plainly
      // joins now, and the others join it.
      g.port = portOf(fd);
      setPort(g.port);
      if ((count > 1 || joinable) &&
          ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return fail("setsockopt", errno);
      }
    }
    if (type == SOCK_STREAM && ::listen(fd, 65535) != 0) {  // the kernel caps it at somaxconn
      return fail("listen", errno);
    }
  }
  return g;
}

}  // namespace

core::Result<ListenGroup> OpenListenGroup(std::string_view network,
                                          const std::string& listenAddress,
                                          const ResolvedAddress& at, int count, int type,
                                          const std::function<void(int fd)>& configure,
                                          bool joinable) {
  return openGroup(network, listenAddress, at, count, type, configure, joinable, 0);
}

core::Result<std::vector<int>> JoinListenGroup(std::string_view network,
                                               const std::string& listenAddress,
                                               const ResolvedAddress& at, int port, int count,
                                               const std::function<void(int fd)>& configure) {
  auto g = openGroup(network, listenAddress, at, count, SOCK_STREAM, configure, false, port);
  if (!g.ok()) return g.error();
  return std::move(g->fds);
}

void LogStartFailure(const std::string& listenAddress, const std::string& proxyText,
                     const core::Error& error) {
  // The port-in-use line of its own belongs to a system whose C library words
  // EADDRINUSE as "Only one usage of each socket address"; a Linux C library
  // words it otherwise, and there the address in use takes the general line
  // like any other failure, which journal watchers and log checks rely on.
  // Nothing here reads the wording: the descriptors note goes by the code.
  (void)listenAddress;
  core::LogErrorf("Cannot start proxy[%s]:%s", proxyText, error.Message());
  if (error.Code() == EMFILE || error.Code() == ENFILE) NoteStoppedForDescriptors();
}

}  // namespace tarnwick::base
