#include "base/udp_worker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/address.h"
#include "base/globals.h"
#include "base/udp_proxy.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// A reader takes at most this many datagrams per receive call, and holds at
// most one such batch between receiving and forwarding: the bound on
// datagrams in flight per listening socket.
constexpr int kMaxBatch = 64;
// Batch arenas stay near this size for large package sizes.
constexpr size_t kBatchBytes = 256 * 1024;
// Full batches in a row before a loop lets its other handlers run.
constexpr int kBurstBeforeYield = 16;
// Short mode: the only answer must come within this time.
constexpr auto kShortReadDeadline = std::chrono::nanoseconds(30000000);

int batchSlots(int packageSize) {
  const size_t n = kBatchBytes / static_cast<size_t>(packageSize);
  return static_cast<int>(std::clamp<size_t>(n, 1, kMaxBatch));
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Live coroutine of the relay, for the status page.
struct TaskCount {
  TaskCount() { liveRelayTasks.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { liveRelayTasks.fetch_sub(1, std::memory_order_relaxed); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

// One count on a proxy, given back on every way out of a coroutine.
struct HeldCount {
  explicit HeldCount(UDPProxy& p) : proxy(p) {}
  ~HeldCount() { proxy.AddCurrentConnections(-1); }
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;
  UDPProxy& proxy;
};

constexpr size_t kHostTextMax = INET6_ADDRSTRLEN + IF_NAMESIZE + 2;

// The host part of a client's address text, as the admission hook takes it
// (no brackets; an IPv4 client of a dual-stack socket as plain IPv4).
std::string_view formatHost(const sockaddr_storage& sa, char (&buf)[kHostTextMax]) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    if (!::inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf)) return {};
    return buf;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      if (!::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], buf, sizeof buf)) return {};
      return buf;
    }
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf)) return {};
    size_t len = std::char_traits<char>::length(buf);
    if (in6.sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      std::string zone = ::if_indextoname(in6.sin6_scope_id, name)
                             ? std::string(name)
                             : std::to_string(in6.sin6_scope_id);
      if (len + 1 + zone.size() < sizeof buf) {
        buf[len++] = '%';
        zone.copy(buf + len, zone.size());
        len += zone.size();
        buf[len] = '\0';
      }
    }
    return {buf, len};
  }
  return {};
}

std::string clientText(const sockaddr_storage& sa, socklen_t len) {
  return AddressText(reinterpret_cast<const sockaddr*>(&sa), len);
}

// A read error as the socket layer words it: "read udp local->remote: why".
std::string readErrorText(const udp::socket& s, std::string_view why) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto remote = s.remote_endpoint(ec);
  return core::Sprintf("read udp %s->%s: %s", EndpointText(local), EndpointText(remote), why);
}

}  // namespace

void SetUDPSocketBuffers(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
}

UDPClientKey UDPClientKey::Of(const sockaddr_storage& sa) {
  UDPClientKey k;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    k.lo = in.sin_addr.s_addr;
    k.portFamily = ntohs(in.sin_port) | (static_cast<uint32_t>(AF_INET) << 16);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(&k.hi, &in6.sin6_addr.s6_addr[0], 8);
    std::memcpy(&k.lo, &in6.sin6_addr.s6_addr[8], 8);
    k.portFamily = ntohs(in6.sin6_port) | (static_cast<uint32_t>(AF_INET6) << 16);
    k.scope = in6.sin6_scope_id;
  }
  return k;
}

void UDPWorker::Batch::init(int n, int size) {
  slots = n;
  slotSize = size;
  arena = pool::GetBuf(static_cast<size_t>(n) * static_cast<size_t>(size));
  msgs.assign(n, mmsghdr{});
  iov.assign(n, iovec{});
  names.assign(n, sockaddr_storage{});
  for (int i = 0; i < n; ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  prepareReceive();
}

void UDPWorker::Batch::prepareReceive() {
  for (int i = 0; i < slots; ++i) {
    iov[i].iov_base = slot(i);
    iov[i].iov_len = static_cast<size_t>(slotSize);
    msghdr& h = msgs[i].msg_hdr;
    h.msg_name = &names[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_flags = 0;
  }
}

UDPWorker::UDPWorker(std::shared_ptr<UDPProxy> proxy, net::io_context& loop, udp::socket listen,
                     const UDPWorkerConfig& config)
    : proxy_(std::move(proxy)),
      loop_(loop),
      listen_(std::move(listen)),
      config_(config),
      sweepTimer_(loop) {
  const int slots = batchSlots(config_.packageSize);
  in_.init(slots, config_.packageSize);
  reply_.init(slots, config_.packageSize);
  runMsgs_.assign(slots, mmsghdr{});
}

UDPWorker::~UDPWorker() {
  pool::PutBuf(std::move(in_.arena));
  pool::PutBuf(std::move(reply_.arena));
}

void UDPWorker::Start() {
  auto self = shared_from_this();
  net::co_spawn(loop_, readLoop(self), net::detached);
  net::co_spawn(loop_, sweepLoop(self), net::detached);
}

void UDPWorker::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  listen_.close(ec);
  sweepTimer_.cancel();
  int64_t removed = 0;
  for (auto& [key, m] : clients_) {
    m->removed = true;
    m->target.close(ec);
    ++removed;
  }
  clients_.clear();
  for (int64_t i = 0; i < removed; ++i) proxy_->AddCurrentConnections(-1);
}

void UDPWorker::removeMapping(Mapping& m) {
  if (m.removed) return;
  m.removed = true;
  boost::system::error_code ec;
  m.target.close(ec);
  clients_.erase(m.key);  // may release m; nothing below touches it
  proxy_->AddCurrentConnections(-1);
}

net::awaitable<void> UDPWorker::readLoop(std::shared_ptr<UDPWorker> self) {
  TaskCount task;
  bool wait = false;
  int fullBatches = 0;
  for (;;) {
    if (closed_) co_return;
    if (wait) {
      // Errors show in the receive that follows.
      (void)co_await listen_.async_wait(udp::socket::wait_read, kUseTuple);
      if (closed_) co_return;
      wait = false;
    }
    in_.prepareReceive();
    const int n = ::recvmmsg(listen_.native_handle(), in_.msgs.data(),
                             static_cast<unsigned>(in_.slots), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        wait = true;
        continue;
      }
      if (err == EINTR) continue;
      if (closed_ || err == EBADF) co_return;
      const std::string why = ErrnoText(err);
      if (why.find("smaller than the datagram") != std::string::npos) {
        core::Logf("proxy[%s]的UDP包大小小于收到的数据报,请用命令行参数 ups 调大UDP包大小",
                   proxy_->String());
      } else {
        core::Logf("proxy[%s]接收UDP数据出错:%s", proxy_->String(), why);
      }
      wait = true;
      continue;
    }
    if (config_.shortMode) {
      co_await forwardShort(n);
    } else {
      co_await forwardBatch(n);
    }
    if (n < in_.slots) {
      // Drained: the next datagram wakes the loop (the wait re-arms the
      // readiness edge, so nothing that arrived meanwhile is missed).
      wait = true;
      fullBatches = 0;
    } else if (++fullBatches >= kBurstBeforeYield) {
      fullBatches = 0;
      co_await net::post(loop_, net::use_awaitable);
    }
  }
}

net::awaitable<void> UDPWorker::forwardBatch(int n) {
  const int64_t now = steadyNanos();
  const std::string& safeMode = proxy_->GetSafeMode();
  // Consecutive datagrams of one client go out in one sendmmsg (a "run").
  std::shared_ptr<Mapping> run;
  int runLen = 0;
  int64_t runBytes = 0;
  for (int i = 0;; ++i) {
    UDPClientKey key;
    if (i < n) key = UDPClientKey::Of(in_.names[i]);
    if (run && (i == n || !(key == run->key))) {
      proxy_->ReceiveDataCallback(runBytes);  // counted before the send, sent or not
      int from = 0;
      while (from < runLen) {
        from = sendRun(*run, from, runLen);
        if (from >= runLen) break;
        // The target socket's buffer is full: wait, as a blocking send would.
        auto [ec] = co_await run->target.async_wait(udp::socket::wait_write, kUseTuple);
        if (closed_) co_return;
        if (ec || run->removed) break;
      }
      run.reset();
      runLen = 0;
      runBytes = 0;
    }
    if (i == n) break;

    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    const size_t len = std::min<size_t>(in_.msgs[i].msg_len, static_cast<size_t>(in_.slotSize));
    Mapping* m = nullptr;
    const std::shared_ptr<Mapping>* entry = nullptr;  // stable until the next erase
    if (run) {
      m = run.get();
    } else if (auto it = clients_.find(key); it != clients_.end()) {
      entry = &it->second;
      m = entry->get();
    }

    // Every datagram asks the hook, not only a client's first.
    char hostBuf[kHostTextMax];
    const std::string_view host = m ? std::string_view(m->host) : formatHost(name, hostBuf);
    if (!RunSafeCheck(safeMode, host)) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      continue;
    }

    if (m == nullptr) {
      udp::endpoint ep;
      const bool resolved = co_await nextTarget(ep);
      if (closed_) co_return;
      if (!resolved) continue;
      auto fresh = std::make_shared<Mapping>(loop_);
      if (!openTarget(fresh->target, ep)) continue;
      fresh->client = name;
      fresh->clientLen = nameLen;
      fresh->key = key;
      fresh->host.assign(host);
      proxy_->AddCurrentConnections(1);  // the mapping, until it is removed
      clients_.emplace(key, fresh);
      proxy_->AddCurrentConnections(1);  // its reply reader, until that ends
      net::co_spawn(loop_, replyLoop(shared_from_this(), fresh), net::detached);
      run = std::move(fresh);
      m = run.get();
    } else if (!run) {
      run = *entry;
    }

    m->lastTime = now;
    in_.iov[i].iov_len = len;
    mmsghdr& out = runMsgs_[runLen++];
    out = mmsghdr{};
    out.msg_hdr.msg_iov = &in_.iov[i];
    out.msg_hdr.msg_iovlen = 1;
    runBytes += static_cast<int64_t>(len);
  }
}

int UDPWorker::sendRun(Mapping& m, int from, int to) {
  if (m.removed) return to;
  while (from < to) {
    const int k = ::sendmmsg(m.target.native_handle(), &runMsgs_[from],
                             static_cast<unsigned>(to - from), MSG_DONTWAIT);
    if (k > 0) {
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return from;
    // The client's target socket is broken (e.g. the target refused an
    // earlier datagram). Drop the mapping so that the client's next datagram
    // opens a fresh socket instead of failing until the sweep.
    removeMapping(m);
    return to;
  }
  return to;
}

net::awaitable<void> UDPWorker::forwardShort(int n) {
  const std::string& safeMode = proxy_->GetSafeMode();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    const size_t len = std::min<size_t>(in_.msgs[i].msg_len, static_cast<size_t>(in_.slotSize));
    char hostBuf[kHostTextMax];
    if (!RunSafeCheck(safeMode, formatHost(name, hostBuf))) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      continue;
    }
    udp::endpoint ep;
    const bool resolved = co_await nextTarget(ep);
    if (closed_) co_return;
    if (!resolved) continue;
    udp::socket target(loop_);
    if (!openTarget(target, ep)) continue;
    proxy_->ReceiveDataCallback(static_cast<int64_t>(len));
    if (::send(target.native_handle(), in_.slot(i), len, MSG_DONTWAIT) < 0) {
      continue;  // lost; `target` closes as it leaves scope
    }
    proxy_->AddCurrentConnections(1);  // while its reply reader waits
    net::co_spawn(loop_, shortReply(shared_from_this(), std::move(target), name, nameLen),
                  net::detached);
  }
}

net::awaitable<bool> UDPWorker::nextTarget(udp::endpoint& out) {
  std::string text;
  const UDPProxy::Target& t = proxy_->nextTarget(text);
  if (t.endpoint) {
    out = *t.endpoint;
    co_return true;
  }
  std::string error = t.error;
  if (error.empty()) {
    // A host name: the resolver runs off the loop.
    std::string host, port;
    SplitHostPort(text, host, port);
    const std::string& network = proxy_->GetProxyType();
    const char family = network.empty() ? 0 : network.back();
    udp::resolver resolver(loop_);
    auto [ec, results] = co_await resolver.async_resolve(
        host, port, net::ip::resolver_base::flags(), kUseTuple);
    if (!ec) {
      std::optional<udp::endpoint> v4, v6;
      for (const auto& r : results) {
        const udp::endpoint ep = r.endpoint();
        if (ep.address().is_v4() && !v4) v4 = ep;
        if (ep.address().is_v6() && !v6) v6 = ep;
      }
      std::optional<udp::endpoint> pick = family == '6' ? v6 : family == '4' ? v4 : (v4 ? v4 : v6);
      if (pick) {
        out = *pick;
        co_return true;
      }
      error = core::Sprintf("address %s: no suitable address found", host);
    } else if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again) {
      error = core::Sprintf("lookup %s: no such host", host);
    } else {
      error = core::Sprintf("lookup %s: %s", host, ec.message());
    }
  }
  core::Logf("解析UDP目标地址[%s]出错:%s", proxy_->GetTargetAddress(), error);
  co_return false;
}

bool UDPWorker::openTarget(udp::socket& s, const udp::endpoint& ep) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return false;
  SetUDPSocketBuffers(s.native_handle(), kUDPSocketBufferBytes);
  s.connect(ep, ec);
  if (ec) {
    s.close(ec);
    return false;
  }
  return true;
}

net::awaitable<void> UDPWorker::replyLoop(std::shared_ptr<UDPWorker> self,
                                          std::shared_ptr<Mapping> m) {
  TaskCount task;
  HeldCount held(*proxy_);  // taken by the forwarder that made the mapping
  int fullBatches = 0;
  for (;;) {
    if (m->removed) co_return;
    auto [ec] = co_await m->target.async_wait(udp::socket::wait_read, kUseTuple);
    if (m->removed) co_return;  // closed by the sweep, a stop or a failed send
    if (ec) {
      core::Logf("读取UDP目标数据出错:%s", readErrorText(m->target, ErrnoText(ec.value())));
      removeMapping(*m);
      co_return;
    }
    for (;;) {
      reply_.prepareReceive();
      const int n = ::recvmmsg(m->target.native_handle(), reply_.msgs.data(),
                               static_cast<unsigned>(reply_.slots), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        // E.g. the target refused (ICMP): this socket is done. Drop the
        // mapping too, so the client's next datagram starts afresh rather
        // than being forwarded on a socket whose replies nobody reads.
        core::Logf("读取UDP目标数据出错:%s", readErrorText(m->target, ErrnoText(err)));
        removeMapping(*m);
        co_return;
      }
      m->lastTime = steadyNanos();
      sendReplies(m->client, m->clientLen, n);
      if (n < reply_.slots) break;
      if (++fullBatches >= kBurstBeforeYield) {
        fullBatches = 0;
        co_await net::post(loop_, net::use_awaitable);
        if (m->removed) co_return;
      }
    }
  }
}

void UDPWorker::sendReplies(const sockaddr_storage& client, socklen_t clientLen, int n) {
  for (int j = 0; j < n; ++j) {
    msghdr& h = reply_.msgs[j].msg_hdr;
    h.msg_name = const_cast<sockaddr_storage*>(&client);
    h.msg_namelen = clientLen;
    reply_.iov[j].iov_len =
        std::min<size_t>(reply_.msgs[j].msg_len, static_cast<size_t>(reply_.slotSize));
  }
  const int fd = listen_.native_handle();
  int sent = 0;
  int64_t bytes = 0;
  while (sent < n) {
    const int k = ::sendmmsg(fd, &reply_.msgs[sent], static_cast<unsigned>(n - sent), MSG_DONTWAIT);
    if (k > 0) {
      for (int j = sent; j < sent + k; ++j) bytes += static_cast<int64_t>(reply_.iov[j].iov_len);
      sent += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // A full send buffer drops the rest, as a full reply queue would.
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    core::Logf("UDP回复客户端数据出错:%s", ErrnoText(err));
    ++sent;  // that reply is lost; go on with the next
  }
  if (bytes > 0) proxy_->SendDataCallback(bytes);
}

net::awaitable<void> UDPWorker::shortReply(std::shared_ptr<UDPWorker> self, udp::socket target,
                                           sockaddr_storage client, socklen_t clientLen) {
  using namespace net::experimental::awaitable_operators;
  TaskCount task;
  HeldCount held(*proxy_);  // taken by the forwarder
  net::steady_timer deadline(loop_);
  deadline.expires_after(kShortReadDeadline);
  for (;;) {
    auto r = co_await (target.async_wait(udp::socket::wait_read, kUseTuple) ||
                       deadline.async_wait(kUseTuple));
    if (r.index() == 1) {
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target, "i/o timeout"));
      co_return;
    }
    const auto [ec] = std::get<0>(r);
    if (ec) {
      if (ec != net::error::operation_aborted && ec != net::error::bad_descriptor) {
        core::Logf("读取UDP目标数据出错:%s", readErrorText(target, ErrnoText(ec.value())));
      }
      co_return;
    }
    // The reply batch is shared by the loop's reply readers; it is used here
    // between two suspensions only.
    const ssize_t got = ::recv(target.native_handle(), reply_.slot(0),
                               static_cast<size_t>(reply_.slotSize), MSG_DONTWAIT);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // nothing after all
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target, ErrnoText(err)));
      co_return;
    }
    const ssize_t k = ::sendto(listen_.native_handle(), reply_.slot(0), static_cast<size_t>(got),
                               MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&client), clientLen);
    if (k < 0) {
      core::Logf("UDP回复客户端数据出错:%s", ErrnoText(errno));
    } else {
      proxy_->SendDataCallback(static_cast<int64_t>(got));
    }
    co_return;  // at most one answer per datagram
  }
}

net::awaitable<void> UDPWorker::sweepLoop(std::shared_ptr<UDPWorker> self) {
  TaskCount task;
  for (;;) {
    sweepTimer_.expires_after(config_.sweepPeriod);
    (void)co_await sweepTimer_.async_wait(kUseTuple);
    if (closed_) co_return;
    if (proxy_->GetCurrentConnections() <= 0) continue;
    const int64_t now = steadyNanos();
    const int64_t idle = config_.idleTimeout.count();
    int64_t removed = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
      Mapping& m = *it->second;
      if (now - m.lastTime >= idle) {
        m.removed = true;
        boost::system::error_code ignored;
        m.target.close(ignored);
        it = clients_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    for (int64_t i = 0; i < removed; ++i) proxy_->AddCurrentConnections(-1);
  }
}

}  // namespace tarnwick::base
