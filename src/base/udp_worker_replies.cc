// The reply batch: replies read from the mappings' target sockets during
// one batch of the loop's events (or one turn) leave the listening socket
// together.
#include "base/udp_worker.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "base/address.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

using namespace udp_worker_parts;

// Full batches read from one target socket per event or turn before the

// loop's other work gets a turn (the rest waits in a posted turn).

constexpr int kReplyBatchesPerTurn = 4;

}  // namespace

void UDPWorker::readReplies(const std::shared_ptr<Mapping>& mp) {
  Mapping& m = *mp;
  for (int batch = 0; batch < kReplyBatchesPerTurn; ++batch) {
    if (replies_ == reply_.slots) flushReplies();
    const int room = reply_.slots - replies_;
    const int n = ::recvmmsg(m.fd, &reply_.msgs[replies_], static_cast<unsigned>(room),
                             MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR) continue;
      // E.g. the target refused (ICMP): this socket is done. The mapping goes
      // with it, so the client's next datagram starts afresh rather than
      // being forwarded on a socket whose replies nobody reads.
      core::Logf("读取UDP目标数据出错:%s", readErrorText(m.fd, ErrnoText(err)));
      removeMapping(m);
      return;
    }
    touch(m, steadyNanos());
    int kept = replies_;
    for (int j = replies_; j < replies_ + n; ++j) {
      if (reply_.truncated(j)) {
        // A reply too long for the package size is not sent on cut short.
        proxy_->noteDropped(UDPDrop::kOversizeReply);
        if (!m.cutLogged) {
          m.cutLogged = true;
          core::Logf("proxy[%s]收到目标长%d字节的UDP回复,超过UDP包大小%d字节,已丢弃;请用命令行参数 ups 调大UDP包大小",
                     proxy_->String(), static_cast<int64_t>(reply_.msgs[j].msg_len), config_.packageSize);
        }
        continue;
      }
      if (proxy_->OverCap(1, reply_.length(j))) continue;
      if (kept != j) {
        // Close the gap: the slot's bytes move down to the kept slot.
        std::memmove(reply_.slot(kept), reply_.slot(j), reply_.length(j));
        reply_.msgs[kept].msg_len = reply_.msgs[j].msg_len;
      }
      replyList_.add(&m, reinterpret_cast<const sockaddr*>(&m.client), m.clientLen,
                     reply_.slot(kept), reply_.length(kept), m.gsoBack);
      m.bytesOut += static_cast<int64_t>(reply_.length(kept));
      ++kept;
    }
    const bool drained = n < room;
    replies_ = kept;
    if (drained) return;
  }
  // More waiting: the next turn comes back to it without a new edge.
  m.hot = true;
  hot_.push_back(mp);
  queueTurn();
}

void UDPWorker::flushReplies() {
  int from = 0;
  int64_t bytes = 0;
  while (from < replyList_.size()) {
    const int k = ::sendmmsg(listenFd_, replyList_.at(from),
                             static_cast<unsigned>(replyList_.size() - from), MSG_DONTWAIT);
    if (k > 0) {
      for (int j = from; j < from + k; ++j) bytes += replyList_.bytes(j);
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    // A full send buffer drops the rest, as a full reply queue would.
    if (err == EAGAIN || err == EWOULDBLOCK) {
      int64_t count = 0;
      for (int j = from; j < replyList_.size(); ++j) count += static_cast<int64_t>(replyList_.at(j)->msg_hdr.msg_iovlen);
      dropDatagrams(UDPDrop::kQueueFull, count);
      break;
    }
    if (replyList_.grouped(from) && gsoRefused(err)) {
      auto* m = const_cast<Mapping*>(static_cast<const Mapping*>(replyList_.owner(from)));
      m->gsoBack = false;
      int err2 = 0;
      bytes += sendUngrouped(listenFd_, replyList_, from, err2);
      if (err2 != 0 && err2 != EAGAIN && err2 != EWOULDBLOCK) {
        core::Logf("UDP回复客户端数据出错:%s", ErrnoText(err2));
      }
      ++from;
      continue;
    }
    core::Logf("UDP回复客户端数据出错:%s", ErrnoText(err));
    ++from;  // that reply is lost; go on with the next
  }
  if (bytes > 0) proxy_->SendDataCallback(bytes);
  replyList_.clear();
  replies_ = 0;
}

}  // namespace tarnwick::base
