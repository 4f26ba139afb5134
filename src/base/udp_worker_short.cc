// Short mode: each datagram goes out on a fresh target socket, and at most
// one reply, within a short deadline, comes back.
#include "base/udp_worker.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "base/address.h"
#include "base/descriptors.h"
#include "base/globals.h"
#include "base/relay_poller.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;

using namespace udp_worker_parts;

// Short mode: the only answer must come within this time.
constexpr auto kShortReadDeadline = std::chrono::nanoseconds(30000000);

// A live task of the relay (a reply awaited), for the status page.
struct TaskCount {
  TaskCount() { liveRelayTasks.fetch_add(1, std::memory_order_relaxed); }
  ~TaskCount() { liveRelayTasks.fetch_sub(1, std::memory_order_relaxed); }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

// One count on a proxy, given back however the wait ends.
struct HeldCount {
  explicit HeldCount(UDPProxy& p) : proxy(p) {}
  ~HeldCount() { proxy.AddCurrentConnections(-1); }
  HeldCount(const HeldCount&) = delete;
  HeldCount& operator=(const HeldCount&) = delete;
  UDPProxy& proxy;
};

}  // namespace

void UDPWorker::forwardShort(int n) {
  const std::string& safeMode = proxy_->GetSafeMode();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    char hostBuf[kHostTextMax];
    const std::string_view host = formatHost(name, hostBuf);
    if (!RunSafeCheck(safeMode, host)) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      proxy_->noteDropped(UDPDrop::kList);
      continue;
    }
    if (in_.truncated(i)) {
      dropCut(nullptr, i);
      continue;
    }
    if (proxy_->OverCap(0, in_.length(i))) continue;
    if (proxy_->RefuseForQuota()) continue;  // every datagram is a new client here
    udp::endpoint ep;
    if (!targetFor(i, UDPClientKey::Of(name), host, ep)) continue;
    sendShort(ep, name, nameLen, in_.slot(i), in_.length(i));
  }
}

void UDPWorker::sendShort(const udp::endpoint& ep, const sockaddr_storage& client,
                          socklen_t clientLen, const uint8_t* data, size_t len) {
  // Each datagram awaiting its reply holds a socket: as many as the
  // worker's share of the proxy limit, within the global one.
  if (shortInFlight_ >= config_.maxMappings || !acquireGlobal(1)) {
    dropDatagrams(UDPDrop::kNoMapping, 1);
    return;
  }
  struct GiveBack {  // the global count, unless the reply reader takes it
    bool armed = true;
    ~GiveBack() {
      if (armed) globalCurrentConnections.fetch_sub(1, std::memory_order_relaxed);
    }
  } giveBack;
  const int fd = ::socket(ep.protocol().family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || InDescriptorReserve(fd)) {
    if (fd >= 0) ::close(fd);
    dropDatagrams(UDPDrop::kNoMapping, 1);
    return;
  }
  struct CloseUnlessKept {
    int fd;
    ~CloseUnlessKept() {
      if (fd >= 0) ::close(fd);
    }
  } target{fd};
  SetUDPSocketBuffers(fd, kUDPSocketBufferBytes);
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return;
  proxy_->ReceiveDataCallback(static_cast<int64_t>(len));
  std::span<const uint8_t> out(data, len);
  if (framer_) out = framer_->Frame(client, clientLen, data, len);
  const ssize_t sent = ::send(fd, out.data(), out.size(), MSG_DONTWAIT);
  if (framer_) {
    framer_->TakeHeaderBytes();
    framer_->Release();
  }
  if (sent < 0) {
    return;  // lost; the socket closes as `target` leaves scope
  }
  giveBack.armed = false;
  proxy_->AddProxyConnections(1);  // while its reply is awaited
  ++shortInFlight_;
  target.fd = -1;  // the wait's from here on
  awaitShortReply(fd, client, clientLen);
}

// One short-mode datagram's wait for its reply: the socket in the loop's
// set (level-triggered) and the deadline. The timer owns the wait; the
// counts taken for the datagram are given back when it ends, whichever
// way.
struct UDPWorker::ShortWait : std::enable_shared_from_this<ShortWait> {
  ShortWait(std::shared_ptr<UDPWorker> w, int f, const sockaddr_storage& c, socklen_t cl)
      : worker(std::move(w)), fd(f), client(c), clientLen(cl), held(*worker->proxy_) {}
  ~ShortWait() {
    watch.reset();
    ::close(fd);
    --worker->shortInFlight_;
  }
  // Ends the wait now; from inside the watch's callback too.
  void end() {
    watch.reset();
    if (timer != 0) worker->loop_.Cancel(timer);  // may destroy this
  }

  const std::shared_ptr<UDPWorker> worker;
  const int fd;
  const sockaddr_storage client;
  const socklen_t clientLen;
  TaskCount task;
  HeldCount held;  // taken by the forwarder
  std::unique_ptr<PollWatch> watch;
  uint64_t timer = 0;
};

void UDPWorker::awaitShortReply(int fd, const sockaddr_storage& client, socklen_t clientLen) {
  auto w = std::make_shared<ShortWait>(shared_from_this(), fd, client, clientLen);
  w->timer = loop_.RunAfter(kShortReadDeadline, [w] {
    w->timer = 0;
    w->watch.reset();
    core::Logf("读取UDP目标数据出错:%s", readErrorText(w->fd, "i/o timeout"));
  });
  w->watch = std::make_unique<PollWatch>(poller_.loop(), fd, EPOLLIN, [this, raw = w.get()](uint32_t) {
    const auto keep = raw->shared_from_this();  // ending it destroys this callback
    onShortReply(*keep);
  });
  if (!w->watch->ok()) {
    core::Logf("读取UDP目标数据出错:%s", readErrorText(fd, ErrnoText(errno)));
    w->end();
  }
}

void UDPWorker::onShortReply(ShortWait& w) {
  // The reply batch is free outside the rounds (a short-mode worker has no
  // mappings, so it never holds replies); it is used here within one
  // callback only.
  uint8_t* buf = reply_.slot(0);
  const ssize_t got = ::recv(w.fd, buf, static_cast<size_t>(reply_.slotSize), MSG_DONTWAIT | MSG_TRUNC);
  if (got < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;  // nothing after all
    core::Logf("读取UDP目标数据出错:%s", readErrorText(w.fd, ErrnoText(err)));
    w.end();
    return;
  }
  w.end();  // at most one answer per datagram; `w` lives on in the caller
  if (got > reply_.slotSize) {
    proxy_->noteDropped(UDPDrop::kOversizeReply);
    cutFold_.Log(core::Sprintf(
        "proxy[%s]收到目标长%d字节的UDP回复,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
        proxy_->String(), static_cast<int64_t>(got), config_.packageSize));
    return;
  }
  if (proxy_->OverCap(1, static_cast<size_t>(got))) return;
  const ssize_t k = ::sendto(listenFd_, buf, static_cast<size_t>(got), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&w.client), w.clientLen);
  if (k < 0) {
    core::Logf("UDP回复客户端数据出错:%s", ErrnoText(errno));
  } else {
    proxy_->SendDataCallback(static_cast<int64_t>(got));
  }
}

}  // namespace tarnwick::base
