// Short mode: each datagram goes out on a fresh target socket, and at most
// one reply, within a short deadline, comes back.
#include "base/udp_worker.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/address.h"
#include "base/descriptors.h"
#include "base/globals.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/format.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

using namespace udp_worker_parts;

// Short mode: the only answer must come within this time.
constexpr auto kShortReadDeadline = std::chrono::nanoseconds(30000000);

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
  udp::socket target(loop_);
  boost::system::error_code ec;
  target.open(ep.protocol(), ec);
  if (ec || InDescriptorReserve(target.native_handle())) {
    dropDatagrams(UDPDrop::kNoMapping, 1);
    return;
  }
  SetUDPSocketBuffers(target.native_handle(), kUDPSocketBufferBytes);
  target.connect(ep, ec);
  if (ec) return;
  proxy_->ReceiveDataCallback(static_cast<int64_t>(len));
  std::span<const uint8_t> out(data, len);
  if (framer_) out = framer_->Frame(client, clientLen, data, len);
  const ssize_t sent = ::send(target.native_handle(), out.data(), out.size(), MSG_DONTWAIT);
  if (framer_) {
    framer_->TakeHeaderBytes();
    framer_->Release();
  }
  if (sent < 0) {
    return;  // lost; `target` closes as it leaves scope
  }
  giveBack.armed = false;
  proxy_->AddProxyConnections(1);  // while its reply reader waits
  ++shortInFlight_;
  net::co_spawn(loop_, shortReply(shared_from_this(), std::move(target), client, clientLen),
                net::detached);
}

net::awaitable<void> UDPWorker::shortReply(std::shared_ptr<UDPWorker> self, udp::socket target,
                                           sockaddr_storage client, socklen_t clientLen) {
  using namespace net::experimental::awaitable_operators;
  TaskCount task;
  HeldCount held(*proxy_);  // taken by the forwarder
  struct InFlight {
    int64_t& n;
    ~InFlight() { --n; }
  } inFlight{shortInFlight_};
  net::steady_timer deadline(loop_);
  deadline.expires_after(kShortReadDeadline);
  for (;;) {
    auto r = co_await (target.async_wait(udp::socket::wait_read, kUseTuple) ||
                       deadline.async_wait(kUseTuple));
    if (r.index() == 1) {
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target.native_handle(), "i/o timeout"));
      co_return;
    }
    const auto [ec] = std::get<0>(r);
    if (ec) {
      if (ec != net::error::operation_aborted && ec != net::error::bad_descriptor) {
        core::Logf("读取UDP目标数据出错:%s",
                   readErrorText(target.native_handle(), ErrnoText(ec.value())));
      }
      co_return;
    }
    // The reply batch is free outside the rounds (a short-mode worker has
    // no mappings, so it never holds replies); it is used here between two
    // suspensions only.
    uint8_t* buf = reply_.slot(0);
    const ssize_t got = ::recv(target.native_handle(), buf,
                               static_cast<size_t>(reply_.slotSize), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;  // nothing after all
      core::Logf("读取UDP目标数据出错:%s", readErrorText(target.native_handle(), ErrnoText(err)));
      co_return;
    }
    if (got > reply_.slotSize) {
      proxy_->noteDropped(UDPDrop::kOversizeReply);
      cutFold_.Log(core::Sprintf(
          "proxy[%s]收到目标长%d字节的UDP回复,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
          proxy_->String(), static_cast<int64_t>(got), config_.packageSize));
      co_return;
    }
    if (proxy_->OverCap(1, static_cast<size_t>(got))) co_return;
    const ssize_t k = ::sendto(listenFd_, buf, static_cast<size_t>(got), MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&client), clientLen);
    if (k < 0) {
      core::Logf("UDP回复客户端数据出错:%s", ErrnoText(errno));
    } else {
      proxy_->SendDataCallback(static_cast<int64_t>(got));
    }
    co_return;  // at most one answer per datagram
  }
}

}  // namespace tarnwick::base
