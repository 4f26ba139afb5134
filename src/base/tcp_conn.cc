#include "base/tcp_conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/address.h"
#include "base/conn_list.h"
#include "base/descriptors.h"
#include "base/globals.h"
#include "base/loop_poll.h"
#include "base/pipe_pool.h"
#include "base/proxy_header_reader.h"
#include "base/relay_poller.h"
#include "base/sockmap.h"
#include "base/target_lookup.h"
#include "core/format.h"
#include "core/log.h"
#include "pool/buffer_pool.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Transfers one direction makes per wake-up before the loop serves others.
constexpr int kTransferRounds = 16;
// Per-loop buffer for small bursts and for bulk copies when no pipe is to
// be had; a read that fills it marks a direction as bulk.
constexpr size_t kScratchSize = 64 * 1024;
// A bulk direction goes back to copying after this many wake-ups in a row
// that each moved less than kScratchSize: a bulk stream's wake-ups vary in
// size, and one small one says little.
constexpr uint8_t kSmallWakesBeforeCopy = 4;
// splice() takes what the pipe holds; ask for more than any pipe holds.
constexpr size_t kSpliceAsk = 1 << 20;
constexpr size_t kLoneStreamSplice = 64 * 1024;

// How much one splice from a socket may take. A loop's lone bulk stream
// takes a default pipe's worth: a larger read opens the sender's window by
// more at once, its window update leaves from this thread, and the
// sender's queued bytes are then transmitted (and received into our
// socket) in this thread's softirq, which doubled the relay's CPU per GB
// for one stream. With several bulk streams on the loop each visit finds
// more queued, and taking all of it saves splices.
size_t spliceAsk() { return LoopBulkFlows() > 1 ? kSpliceAsk : kLoneStreamSplice; }

uint8_t* scratchBuffer() {
  thread_local std::unique_ptr<uint8_t[]> scratch;
  if (!scratch) scratch.reset(new uint8_t[kScratchSize]);
  return scratch.get();
}


// Accepted sockets inherit keep-alive and no-delay from the listener on
// Linux; checked once on a real accepted socket, else set per connection.
bool inheritsStreamOptions(int fd) {
  static const bool inherits = [fd] {
    int keepAlive = 0, idle = 0, noDelay = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    len = sizeof(int);
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    return keepAlive != 0 && idle == kKeepAliveSeconds && noDelay != 0;
  }();
  return inherits;
}


}  // namespace

void SetStreamOptions(int fd) {
  const int one = 1;
  const int period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One admitted client and its target, on one loop from Start() on. Only
// the ConnLink fields are touched elsewhere, under the proxy's
// connMapMutex_.
//
// Two directions, 0 (client to target) and 1 (target to client), driven by
// the sockets' edge-triggered readiness. An idle direction holds nothing
// but its sockets. Small bursts are copied through the loop's scratch
// buffer (for a few bytes recv/send beats two splices and needs no pipe); a
// read that fills the scratch buffer marks the direction as bulk, and a
// bulk direction splices through a pipe from the pipe pool until several
// wake-ups in a row move little again. Bytes a full destination does not
// take wait in the pipe or in a pooled buffer of their size.
//
// Nothing inside frees the connection: every entry point (Start, OnEvent,
// Resume, the resolver's callback, StopFromProxy) ends with settle(), which
// frees it once it is done.
class TCPConn final : public TCPProxy::ConnLink, private RelayEndpoint, private ListedConn {
 public:
  TCPConn(std::shared_ptr<TCPProxy> proxy, int loop, int clientFd, const sockaddr* peer,
          socklen_t peerLen, std::unique_ptr<ClientPreface> preface)
      : proxy_(std::move(proxy)),
        poller_(&RelayPoller::Of(loop)),
        startUnixMillis_(std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count()),
        preface_(std::move(preface)) {
    fd_[0] = clientFd;
    peerLen_ = peer == nullptr ? 0 : static_cast<socklen_t>(std::min<size_t>(peerLen, sizeof peer_));
    if (peerLen_ > 0) std::memcpy(&peer_, peer, peerLen_);
  }

  RelayLoop& relayLoop() { return poller_->relayLoop(); }

  void Start() {
    if (aborted_) {
      endConn();
      settle();
      return;
    }
    key_ = poller_->Attach(this);
    attached_ = true;
    ListConn(*this, poller_->loop(), proxy_.get(), false);
    if (!inheritsStreamOptions(fd_[0])) SetStreamOptions(fd_[0]);
    if (!poller_->AddStream(fd_[0], key_)) {
      endConn();
    } else {
      connectTarget();
    }
    settle();
  }

  void OnEvent(int sock, uint32_t events) override {
    uint8_t f = 0;
    if (events & EPOLLIN) f |= kReadable;
    if (events & EPOLLOUT) f |= kWritable;
    if (events & EPOLLRDHUP) f |= kReadable | kPeerShut;
    if (events & (EPOLLERR | EPOLLHUP)) f |= kReadable | kWritable | kPeerShut;
    ready_[sock] |= f;
    if (phase_ == Phase::kResolving) {
      if (sock == 0 && (f & kPeerShut) && clientGone(events)) {
        if (connect_->lookup) connect_->lookup->Cancel();  // not looked up, or not dialled
        endConn();
      }
    } else if (phase_ == Phase::kConnecting) {
      if (sock == 1 && (f & kWritable)) checkConnect(events);
    } else if (phase_ == Phase::kRelaying) {
      pump(0);
      pump(1);
    }
    settle();
  }

  // A direction that stopped to let others run carries on.
  void Resume() {
    pump(0);
    pump(1);
    settle();
  }

  // StopProxy's hand-over: end the connection now (or free one that ended
  // while the hand-over was queued).
  void StopFromProxy() {
    if (finished_) {
      delete this;
      return;
    }
    {
      core::MutexLock lock(proxy_->connMapMutex_);
      stopQueued = false;
    }
    aborted_ = true;
    switch (phase_) {
      case Phase::kStarting:  // Start() ends it
        closeFd(0);
        break;
      case Phase::kResolving:  // a cancelled lookup calls nothing back
        if (connect_ && connect_->lookup) connect_->lookup->Cancel();
        endConn();
        break;
      case Phase::kConnecting:
        endConn();
        break;
      case Phase::kRelaying:
        abortRelay();
        break;
      case Phase::kDone:
        break;
    }
    settle();
  }

  // The admin's view (conn_list.h).
  void DescribeConn(ConnFields& f) const override {
    std::memcpy(&f.client, &peer_, peerLen_);
    f.clientLen = peerLen_;
    if (phase_ == Phase::kConnecting || phase_ == Phase::kRelaying) {
      f.targetLen = static_cast<socklen_t>(tcpTargetEndpoint_.size());
      std::memcpy(&f.target, tcpTargetEndpoint_.data(), f.targetLen);
    }
    f.startUnixMillis = startUnixMillis_;
    f.bytesIn = bytes_[0] + (fast_ ? fast_->Bytes(0) : 0);
    f.bytesOut = bytes_[1] + (fast_ ? fast_->Bytes(1) : 0);
  }

  void CloseByAdmin() override {
    aborted_ = true;
    switch (phase_) {
      case Phase::kResolving:
        if (connect_ && connect_->lookup) connect_->lookup->Cancel();
        endConn();
        break;
      case Phase::kConnecting:
        endConn();
        break;
      case Phase::kRelaying:
        abortRelay();
        break;
      case Phase::kStarting:  // not listed yet
      case Phase::kDone:      // not listed any more
        break;
    }
    settle();
  }

 private:
  enum : uint8_t { kReadable = 1, kWritable = 2, kPeerShut = 4 };
  enum class Phase : uint8_t { kStarting, kResolving, kConnecting, kRelaying, kDone };

  struct Dir {
    Pipe pipe;
    size_t pending = 0;  // bytes in the pipe
    pool::Buf buf;       // bytes a full destination has not taken yet
    size_t off = 0;      // buf[off, size) still to be written
    LoopBulkMark bulk;  // counted in the loop's bulk flows while set
    RateCap* cap = nullptr;  // the rule's or this connection's; null: uncapped
    bool capWait = false;    // the loop's cap timer will resume it
    uint8_t smallWakes = 0;  // bulk wake-ups in a row that moved little
    bool done = false;
  };

  // Only while connecting to a target given by name.
  struct NamedTarget {
    std::shared_ptr<TargetLookup> lookup;
    std::vector<tcp::endpoint> candidates;
    size_t next = 0;
    std::optional<core::Error> firstError;
  };

  std::atomic<int64_t>& counter(int i) { return i == 0 ? proxy_->TrafficIn : proxy_->TrafficOut; }

  void closeFd(int sock) {
    if (fd_[sock] >= 0) {
      ::close(fd_[sock]);
      fd_[sock] = -1;
    }
    ready_[sock] = 0;
  }

  // ---- connecting ----------------------------------------------------------

  const RelayTarget& target() const {
    return proxy_->HasBalanceList() ? proxy_->balanceTargets_[targetIndex_] : proxy_->target_;
  }

  void connectTarget() {
    if (proxy_->HasBalanceList()) {
      // The round-robin entry, or the first live one after it.
      const auto i = proxy_->Health()->Pick(proxy_->NextTargetIndex());
      if (!i) {
        proxy_->Health()->NoteAllDown();
        endConn();
        return;
      }
      targetIndex_ = static_cast<uint32_t>(*i);
    }
    dialTarget();
  }

  void dialTarget() {
    const RelayTarget& t = target();
    if (t.literal) {
      connectTo(tcp::endpoint(*t.literal, t.portNumber));
      return;
    }
    if (!t.error.empty()) {
      dialFailed(core::Errorf("dial tcp %s: %s", t.text, t.error));
      return;
    }
    connect_ = std::make_unique<NamedTarget>();
    phase_ = Phase::kResolving;
    // Either family, whatever the listening network (as literals).
    connect_->lookup = LookupTarget(relayLoop(), "tcp", t.host,
                                    [this](core::Result<std::vector<net::ip::address>> r) {
                                      onResolved(std::move(r));
                                      settle();
                                    });
  }

  // The client went while its target was being looked up: reset, or its
  // stream ended before it sent a byte. One that sent a request and then
  // ended its stream may be waiting for the reply with its side half-closed,
  // so it keeps its place.
  bool clientGone(uint32_t events) {
    if (events & (EPOLLERR | EPOLLHUP)) return true;
    char c;
    const ssize_t n = ::recv(fd_[0], &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
  }

  void onResolved(core::Result<std::vector<net::ip::address>> r) {
    connect_->lookup.reset();
    if (aborted_) {
      endConn();
      return;
    }
    if (!r.ok() && r.error().Code() == kLookupRefused) {
      endConn();  // the lookup pool has logged it, folded
      return;
    }
    if (!r.ok()) {
      dialFailed(core::Error(r.error().Code(), core::Sprintf("dial tcp: %s", r.error().Message())));
      return;
    }
    for (const auto& a : *r) connect_->candidates.emplace_back(a, target().portNumber);
    connect_->next = 1;
    connectTo(connect_->candidates.front());
  }

  const tcp::endpoint& currentEndpoint() const {
    if (connect_ && connect_->next > 0) return connect_->candidates[connect_->next - 1];
    return tcpTargetEndpoint_;
  }

  void connectTo(const tcp::endpoint& ep) {
    tcpTargetEndpoint_ = ep;
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || InDescriptorReserve(fd)) {
      const int err = fd < 0 ? errno : EMFILE;
      if (fd >= 0) ::close(fd);
      connectFailed(core::Error(err, core::Sprintf("dial tcp %s: socket: %s", EndpointText(ep), ErrnoText(err))));
      return;
    }
    SetStreamOptions(fd);
    const int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    if (rc != 0 && errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      connectFailed(core::Error(err, core::Sprintf("dial tcp %s: connect: %s", EndpointText(ep), ErrnoText(err))));
      return;
    }
    fd_[1] = fd;
    ready_[1] = 0;
    if (!poller_->AddStream(fd, key_ | 1)) {
      const int err = errno;
      closeFd(1);
      connectFailed(core::Error(err, core::Sprintf("dial tcp %s: epoll: %s", EndpointText(ep), ErrnoText(err))));
      return;
    }
    phase_ = Phase::kConnecting;
    if (rc == 0) startRelay();
  }

  // A connect that failed reports an error or hang-up with its writability;
  // only then is there a reason to read (a connected socket's relay sees
  // any later hang-up itself).
  void checkConnect(uint32_t events) {
    int err = 0;
    if (events & (EPOLLERR | EPOLLHUP)) {
      socklen_t len = sizeof err;
      if (::getsockopt(fd_[1], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err == 0) {
      connect_.reset();
      startRelay();
      return;
    }
    closeFd(1);
    connectFailed(core::Error(
        err, core::Sprintf("dial tcp %s: connect: %s", EndpointText(currentEndpoint()), ErrnoText(err))));
  }

  // Tries the next resolved address, else reports the first failure.
  void connectFailed(core::Error error) {
    if (!connect_) {
      dialFailed(std::move(error));
      return;
    }
    if (!connect_->firstError) connect_->firstError = std::move(error);
    if (connect_->next < connect_->candidates.size()) {
      // New key: late events of the socket just closed must not reach the
      // next one.
      poller_->Detach(key_);
      key_ = poller_->Attach(this);
      poller_->ModifyStream(fd_[0], key_);
      connectTo(connect_->candidates[connect_->next++]);
      return;
    }
    dialFailed(*connect_->firstError);
  }

  // The target could not be dialled. A balance target is marked down and
  // the client goes on to the next live one at once; it is dropped only
  // when every target has failed it (or is down).
  void dialFailed(core::Error error) {
    if (proxy_->HasBalanceList()) {
      TargetHealth& health = *proxy_->Health();
      health.DialFailed(targetIndex_, error.Message());
      if (const auto next = health.PickAfter(targetIndex_, ++dialAttempts_)) {
        proxy_->Figures().NoteDial(targetIndex_, false);  // the client goes on; the target's record says it failed
        targetIndex_ = static_cast<uint32_t>(*next);
        connect_.reset();
        // New key: late events of a socket just closed must not reach the
        // next one.
        poller_->Detach(key_);
        key_ = poller_->Attach(this);
        poller_->ModifyStream(fd_[0], key_);
        dialTarget();
        return;
      }
    }
    fail(error);
  }

  void fail(const core::Error& error) {
    if (phase_ != Phase::kRelaying) proxy_->Figures().NoteDial(targetIndex_, false);
    core::LogWarnf("%s error:%s", proxy_->String(), error);
    endConn();
  }

  // ---- relaying ------------------------------------------------------------

  void startRelay() {
    proxy_->Figures().NoteDial(targetIndex_, true);
    if (proxy_->HasBalanceList()) proxy_->Health()->DialOk(targetIndex_);
    phase_ = Phase::kRelaying;
    liveRelayTasks.fetch_add(2, std::memory_order_relaxed);
    for (int i = 0; i < 2; ++i) {
      RateCap* shared = proxy_->Cap(i);
      if (shared && proxy_->CapPerEachConnection()) {
        ownCaps_[i] = std::make_unique<RateCap>(shared->Rate());
        dirs_[i].cap = ownCaps_[i].get();
      } else {
        dirs_[i].cap = shared;
      }
    }
    if (!preface_ && !proxy_->ProxyProtocol() && !dirs_[0].cap && !dirs_[1].cap && startFastPath()) return;
    if ((preface_ || proxy_->ProxyProtocol()) && !sendPreface()) return;
    pump(0);
    pump(1);
  }

  // Nothing per byte to do: the kernel moves the data (sockmap.h), and the
  // loop hears only of each side's end of stream and of errors.
  bool startFastPath() {
    bool failed = false;
    fast_ = FastLink::Attach(proxy_.get(), fd_[0], fd_[1], failed);
    if (failed) {
      abortRelay();
      return true;
    }
    if (!fast_) return false;
    for (int i = 0; i < 2; ++i) poller_->WatchStreamEnd(fd_[i], key_ | static_cast<uint64_t>(i));
    fast_->Watch(poller_->loop(), key_, [](int loop, uint64_t key) {
      if (RelayEndpoint* c = RelayPoller::Of(loop).Find(key)) static_cast<TCPConn*>(c)->leaveFastPath();
    });
    fastPump(0);
    fastPump(1);
    return true;
  }

  // Direction i in the fast path: once its source has ended and what came
  // before has reached the other socket, the half-close goes on; until then
  // the loop looks again shortly (the kernel sends asynchronously).
  void fastPump(int i) {
    Dir& d = dirs_[i];
    if (leavingFast_) {
      if (i == 0) settleLeave();
      return;
    }
    if (phase_ != Phase::kRelaying || d.done || !(ready_[i] & kPeerShut)) return;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      abortRelay();
      return;
    }
    if (fast_->Drained(i)) {
      endDirection(i);
      return;
    }
    lookAgain(i, int64_t{1000000} << std::min<int>(d.smallWakes++, 6));  // 1 to 64 ms
  }

  void lookAgain(int i, int64_t waitNs) {
    Dir& d = dirs_[i];
    if (d.capWait) return;
    d.capWait = true;
    WaitForCap(poller_->loop(), key_ | static_cast<uint64_t>(i), RateCap::NowNs() + waitNs,
               [](int loop, uint64_t key) {
                 RelayEndpoint* c = RelayPoller::Of(loop).Find(key & ~uint64_t{1});
                 if (c) static_cast<TCPConn*>(c)->capResume(static_cast<int>(key & 1));
               });
  }

  // A receiver slower than its sender: new data stays in the receive
  // queues, and once what the kernel took has reached the peers the loop
  // relays the rest itself, in order.
  void leaveFastPath() {
    if (!fast_ || leavingFast_ || phase_ != Phase::kRelaying) return;
    leavingFast_ = true;
    fast_->StopDiverting();
    settleLeave();
    settle();
  }

  void settleLeave() {
    for (int fd : fd_) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        abortRelay();  // what the kernel holds for a reset peer never drains
        return;
      }
    }
    if (!fast_->Settled()) {
      lookAgain(0, 1000000);
      return;
    }
    for (int i = 0; i < 2; ++i) bytes_[i] += fast_->Bytes(i);
    fast_->Release(proxy_->TrafficIn, proxy_->TrafficOut);
    fast_.reset();
    leavingFast_ = false;
    for (int i = 0; i < 2; ++i) {
      poller_->ModifyStream(fd_[i], key_ | static_cast<uint64_t>(i));
      ready_[i] |= kReadable | kWritable;  // the next read or write says otherwise
      dirs_[i].smallWakes = 0;
    }
    pump(0);
    pump(1);
  }

  // The PROXY header (when the proxy sends one) and the bytes a front sent
  // past its own header go to the target before any byte read from the
  // client, by the relay itself and not by splice. What the socket does
  // not take at once waits in direction 0's buffer, which is written before
  // the client is read. The header is not client traffic: not counted.
  bool sendPreface() {
    std::string out;
    const TCPProxyProtocol* pp = proxy_->ProxyProtocol();
    if (pp && pp->sendVersion != 0) {
      std::optional<ProxyEndpoint> src, dst;
      if (preface_ && preface_->source) {
        src = preface_->source;
        dst = preface_->destination;
      } else {
        sockaddr_storage a, b;
        socklen_t alen = sizeof a, blen = sizeof b;
        if (::getpeername(fd_[0], reinterpret_cast<sockaddr*>(&a), &alen) == 0 &&
            ::getsockname(fd_[0], reinterpret_cast<sockaddr*>(&b), &blen) == 0) {
          src = EndpointOf(reinterpret_cast<sockaddr*>(&a), alen);
          dst = EndpointOf(reinterpret_cast<sockaddr*>(&b), blen);
        }
      }
      out = pp->sendVersion == 1 ? BuildProxyHeaderV1(src, dst) : BuildProxyHeaderV2(src, dst, false);
    }
    const size_t header = out.size();
    if (preface_) out += preface_->early;
    preface_.reset();
    if (out.empty()) return true;
    ssize_t m = ::send(fd_[1], out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (m < 0 && errno != EAGAIN && errno != EINTR) {
      abortRelay();
      return false;
    }
    const size_t sent = m > 0 ? static_cast<size_t>(m) : 0;
    if (sent > header) counter(0).fetch_add(static_cast<int64_t>(sent - header), std::memory_order_relaxed);
    if (sent < out.size()) {
      // Written later through the buffer, which counts what it writes.
      if (sent < header) counter(0).fetch_sub(static_cast<int64_t>(header - sent), std::memory_order_relaxed);
      Dir& d = dirs_[0];
      d.buf = pool::GetBuf(out.size() - sent);
      std::memcpy(d.buf.data(), out.data() + sent, out.size() - sent);
      d.off = 0;
      ready_[1] &= ~kWritable;
    }
    return true;
  }

  void pump(int i) {
    if (fast_) {
      fastPump(i);
      return;
    }
    Dir& d = dirs_[i];
    if (phase_ != Phase::kRelaying || d.done) return;
    const int in = fd_[i];
    const int out = fd_[1 - i];
    uint8_t& rin = ready_[i];
    uint8_t& rout = ready_[1 - i];
    size_t moved = 0;
    for (int round = 0;;) {
      if (d.pending > 0) {  // bytes in the pipe go first
        if (!(rout & kWritable)) return;
        const ssize_t m = ::splice(d.pipe.r, nullptr, out, nullptr, d.pending,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          d.pending -= static_cast<size_t>(m);
          counter(i).fetch_add(m, std::memory_order_relaxed);
          bytes_[i] += m;
        } else if (m < 0 && errno == EAGAIN) {
          rout &= ~kWritable;
          return;
        } else if (m == 0 || errno != EINTR) {
          abortRelay();
          return;
        }
        continue;
      }
      if (d.buf) {  // then the bytes a full destination left over
        if (!(rout & kWritable)) return;
        size_t sent = d.off;
        const bool all = sendSome(out, d.buf.data(), d.buf.size(), sent, i);
        d.off = sent;
        if (!all) {
          if (errno != EAGAIN) {
            abortRelay();
            return;
          }
          rout &= ~kWritable;
          return;
        }
        pool::PutBuf(std::move(d.buf));
        d.off = 0;
      }
      if (!(rin & kReadable)) break;
      if (round++ == kTransferRounds) {
        yield();
        break;
      }
      // Out of tokens: the direction stops reading (edge-triggered, so the
      // socket stays quiet) until the loop's cap timer resumes it.
      const bool bulk = d.bulk && (d.pipe.valid() || TakePipe(d.pipe));
      const size_t allowed = d.cap ? takeCap(i, bulk ? kSpliceAsk : kScratchSize) : 0;
      if (d.cap && allowed == 0) {
        if (phase_ != Phase::kRelaying) return;  // reset while waiting
        break;
      }
      if (bulk) {
        const ssize_t n = ::splice(in, nullptr, d.pipe.w, nullptr,
                                   d.cap ? allowed : spliceAsk(), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (d.cap) d.cap->GiveBack(allowed - static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
          d.pending = static_cast<size_t>(n);
          moved += static_cast<size_t>(n);
        } else if (n == 0) {
          endDirection(i);
          return;
        } else if (errno == EAGAIN) {
          rin &= ~kReadable;
          if (moved >= kScratchSize) {
            d.smallWakes = 0;
          } else if (++d.smallWakes == kSmallWakesBeforeCopy) {
            d.bulk.Set(false);
            d.smallWakes = 0;
          }
          break;
        } else if (errno != EINTR) {
          abortRelay();
          return;
        }
        continue;
      }
      uint8_t* scratch = scratchBuffer();
      const size_t ask = d.cap ? allowed : kScratchSize;
      const ssize_t n = ::recv(in, scratch, ask, MSG_DONTWAIT);
      if (d.cap) d.cap->GiveBack(allowed - static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        const size_t got = static_cast<size_t>(n);
        if (got == kScratchSize) {
          d.bulk.Set(true);
        } else if (!(rin & kPeerShut) && got < ask) {
          // A short read emptied the socket; the next bytes bring a new
          // edge. (A queued end of stream was flagged with its edge.)
          rin &= ~kReadable;
        }
        size_t sent = 0;
        if (rout & kWritable) {
          if (sendSome(out, scratch, got, sent, i)) continue;
          if (errno != EAGAIN) {
            abortRelay();
            return;
          }
          rout &= ~kWritable;
        }
        // The scratch buffer belongs to the loop: keep the rest aside.
        d.buf = pool::GetBuf(got - sent);
        std::memcpy(d.buf.data(), scratch + sent, got - sent);
        d.off = 0;
        return;
      }
      if (n == 0) {
        endDirection(i);
        return;
      }
      if (errno == EAGAIN) {
        rin &= ~kReadable;
        break;
      }
      if (errno != EINTR) {
        abortRelay();
        return;
      }
    }
    ReleasePipe(d.pipe, true);  // nothing in flight here
  }

  // Tokens for a read of up to `want` bytes in direction i; 0 (and a
  // wake-up asked of the loop's cap timer) when the cap is spent.
  size_t takeCap(int i, size_t want) {
    Dir& d = dirs_[i];
    const int64_t now = RateCap::NowNs();
    if (const size_t n = d.cap->Take(want, now)) return n;
    // A source that was reset would be read, at the cap, to the end of what
    // it had sent before the relay saw the error: the client is gone, so end
    // the connection now instead.
    if (ready_[i] & kPeerShut) {
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd_[i], SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        abortRelay();
        return 0;
      }
    }
    if (!d.capWait) {
      d.capWait = true;
      WaitForCap(poller_->loop(), key_ | static_cast<uint64_t>(i), now + d.cap->WaitNs(now),
                 [](int loop, uint64_t key) {
                   RelayEndpoint* c = RelayPoller::Of(loop).Find(key & ~uint64_t{1});
                   if (c) static_cast<TCPConn*>(c)->capResume(static_cast<int>(key & 1));
                 });
    }
    return 0;
  }

  void capResume(int i) {
    dirs_[i].capWait = false;
    Resume();
  }

  // Writes what the destination takes, counting it; false with errno set
  // when a write failed (EAGAIN included).
  bool sendSome(int out, const uint8_t* data, size_t len, size_t& sent, int i) {
    while (sent < len) {
      const ssize_t m = ::send(out, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<size_t>(m);
        counter(i).fetch_add(m, std::memory_order_relaxed);
        bytes_[i] += m;
      } else if (m == 0) {
        errno = EPIPE;
        return false;
      } else if (errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Lets the loop serve others; the readiness already seen stays recorded.
  void yield() {
    relayLoop().Post([p = poller_, key = key_] {
      if (RelayEndpoint* c = p->Find(key)) static_cast<TCPConn*>(c)->Resume();
    });
  }

  void releaseDir(Dir& d) {
    d.bulk.Set(false);
    ReleasePipe(d.pipe, d.pending == 0);
    d.pending = 0;
    if (d.buf) pool::PutBuf(std::move(d.buf));
    d.off = 0;
  }

  // End of stream from direction i's source travels on as a half-close;
  // the other direction carries on until it ends too.
  void endDirection(int i) {
    Dir& d = dirs_[i];
    d.done = true;
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
    releaseDir(d);
    if (dirs_[1 - i].done) {
      endConn();  // closing sends the end of stream; both sides are drained
    } else {
      ::shutdown(fd_[1 - i], SHUT_WR);
    }
  }

  // An error on either side ends both directions at once.
  void abortRelay() {
    for (Dir& d : dirs_) {
      if (d.done) continue;
      d.done = true;
      liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
      releaseDir(d);
    }
    endConn();
  }

  // Closes both sockets and lowers the counts (target first, as the relay
  // always has).
  void endConn() {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    if (fast_) fast_->Release(proxy_->TrafficIn, proxy_->TrafficOut);
    closeFd(1);
    proxy_->AddCurrentConnections(-1);
    closeFd(0);
    liveRelayTasks.fetch_sub(1, std::memory_order_relaxed);
  }

  void settle() {
    if (phase_ != Phase::kDone || finished_) return;
    if (attached_) {
      poller_->Detach(key_);
      attached_ = false;
    }
    UnlistConn(*this);
    connect_.reset();
    const std::shared_ptr<TCPProxy> proxy = std::move(proxy_);  // outlives `delete this`
    if (proxy->unlink(this)) {
      delete this;
    } else {
      finished_ = true;  // StopFromProxy frees it
    }
  }

  std::shared_ptr<TCPProxy> proxy_;
  RelayPoller* poller_;
  uint64_t key_ = 0;
  int fd_[2] = {-1, -1};  // 0 client, 1 target
  uint8_t ready_[2] = {0, 0};
  Phase phase_ = Phase::kStarting;
  bool aborted_ = false;
  bool attached_ = false;
  bool finished_ = false;
  uint32_t targetIndex_ = 0;
  uint32_t dialAttempts_ = 0;  // balance targets that failed this client
  Dir dirs_[2];
  std::unique_ptr<RateCap> ownCaps_[2];  // CapPerConnection only
  std::unique_ptr<NamedTarget> connect_;
  tcp::endpoint tcpTargetEndpoint_;  // the address being dialled
  sockaddr_in6 peer_{};  // the client, as accepted (an IPv4 one fits too)
  socklen_t peerLen_ = 0;
  const int64_t startUnixMillis_;
  int64_t bytes_[2] = {0, 0};  // this connection's share of the proxy's counters
  std::unique_ptr<ClientPreface> preface_;  // until the relay starts; null for most
  std::unique_ptr<FastLink> fast_;  // while the kernel relays the data
  bool leavingFast_ = false;        // waiting for what the kernel took to be written
};


TCPProxy::ConnLink* NewTCPConn(std::shared_ptr<TCPProxy> proxy, int loop, int clientFd,
                               const sockaddr* peer, socklen_t peerLen,
                               std::unique_ptr<ClientPreface> preface) {
  return new TCPConn(std::move(proxy), loop, clientFd, peer, peerLen, std::move(preface));
}

void StartTCPConn(TCPProxy::ConnLink* c) { static_cast<TCPConn*>(c)->Start(); }

void StopTCPConn(TCPProxy::ConnLink* c) { static_cast<TCPConn*>(c)->StopFromProxy(); }

RelayLoop& TCPConnLoop(TCPProxy::ConnLink* c) { return static_cast<TCPConn*>(c)->relayLoop(); }

}  // namespace tarnwick::base
