#include "core/ipv6_probe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

namespace tarnwick::core {

bool HostHasIPv6() {
  static const bool has = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return has;
}

}  // namespace tarnwick::core
