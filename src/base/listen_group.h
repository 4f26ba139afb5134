// The listening sockets of one proxy, shared by the TCP and UDP relays: a
// group of sockets of one type sharing the port through SO_REUSEPORT, so
// that each socket's loop takes its own share of the clients. The first
// socket binds without the option: that bind fails exactly when a plain
// listener would (another process, or another proxy of this one, holds the
// port, which sockets of one group never report to each other); only then
// does it join the group, and the others join it. All or nothing: a group
// that cannot be opened whole is closed, and the proxy stays stopped. A TCP
// proxy opens its first socket (joinable) when it starts and the others with
// its first connection (JoinListenGroup, again all or none).
// Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address.h"
#include "core/result.h"

namespace tarnwick::base {

struct ListenGroup {
  std::vector<int> fds;  // non-blocking, close-on-exec, bound (and listening for TCP)
  int port = 0;          // the bound port (the kernel's choice for port 0)
  int family = 0;
};

// `type` is SOCK_STREAM or SOCK_DGRAM; `configure` runs on each socket
// before it binds. Errors carry the failed call's errno (EMFILE also when
// the socket would fall in the descriptor reserve) and its text as the
// socket layer words it ("listen tcp :8080: bind: address already in use").
// `joinable` (TCP): a group of one that others may join later with
// JoinListenGroup.
core::Result<ListenGroup> OpenListenGroup(std::string_view network,
                                          const std::string& listenAddress,
                                          const ResolvedAddress& at, int count, int type,
                                          const std::function<void(int fd)>& configure,
                                          bool joinable = false);
// `count` more listening TCP sockets in the group on `port` (opened
// joinable), all or none.
core::Result<std::vector<int>> JoinListenGroup(std::string_view network,
                                               const std::string& listenAddress,
                                               const ResolvedAddress& at, int port, int count,
                                               const std::function<void(int fd)>& configure);
void CloseListenGroup(ListenGroup& g);

// The line a failed start logs, the same for TCP and UDP: the failure's text
// (a port held elsewhere included: its line of its own is for a C library
// that words EADDRINUSE otherwise); a lack of descriptors (EMFILE, ENFILE)
// also says that rules are left stopped.
void LogStartFailure(const std::string& listenAddress, const std::string& proxyText,
                     const core::Error& error);

// Sockets per listening group: one per loop, up to 4, and fewer when the
// open-files limit is low (one under 1024), so that a full proxy limit
// never takes more than a quarter of the descriptors. Measured with
// bench/listen_group_bench.cc: short connections gain from a second socket
// and little or nothing beyond; every socket costs a descriptor.
int ListenGroupSize(int loops);

}  // namespace tarnwick::base
