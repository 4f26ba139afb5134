// The forward batch: admission, mapping and grouping of the datagrams of
// one receive, then one send per client.
#include "base/udp_worker.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "base/globals.h"
#include "base/udp_proxy.h"
#include "base/udp_worker_parts.h"
#include "core/log.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace udp_worker_parts;

}  // namespace

void UDPWorker::forwardBatch(int n) {
  const int64_t now = steadyNanos();
  const std::string& safeMode = proxy_->GetSafeMode();
  // First the admission and the mapping of every datagram, then one send
  // per client: its datagrams in the order they came (next_ links them).
  ++batchStamp_;
  groups_.clear();
  for (int i = 0; i < n; ++i) {
    const sockaddr_storage& name = in_.names[i];
    const socklen_t nameLen = in_.msgs[i].msg_hdr.msg_namelen;
    const UDPClientKey key = UDPClientKey::Of(name);
    Mapping* m = nullptr;
    const std::shared_ptr<Mapping>* entry = nullptr;  // valid until the next table change
    if (auto it = clients_.find(key); it != clients_.end()) {
      entry = &it->second;
      m = entry->get();
    }

    // Every datagram asks the hook, not only a client's first.
    char hostBuf[kHostTextMax];
    const std::string_view host = m ? std::string_view(m->host) : formatHost(name, hostBuf);
    if (!RunSafeCheck(safeMode, host)) {
      core::Logf("[%s]新连接 [%s]安全检查未通过", proxy_->GetKey(), clientText(name, nameLen));
      proxy_->noteDropped(UDPDrop::kList);
      continue;
    }
    if (in_.truncated(i)) {
      dropCut(m, i);
      if (m) touch(*m, now);
      continue;
    }
    if (proxy_->OverCap(0, in_.length(i))) {
      if (m) touch(*m, now);
      continue;
    }

    std::shared_ptr<Mapping> fresh;
    if (m == nullptr) {
      // A used-up quota refuses new clients only; mapped ones go on.
      if (proxy_->RefuseForQuota()) continue;
      if (auto p = pendingClients_.find(key); p != pendingClients_.end()) {
        // Its lookup is under way: the datagram waits with the others.
        Pending& pending = *lookups_[p->second];
        if (pending.datagrams.size() < kHeldPerLookup) {
          pool::Buf copy = pool::GetBuf(in_.length(i));
          std::memcpy(copy.data(), in_.slot(i), in_.length(i));
          pending.datagrams.push_back(std::move(copy));
        } else {
          dropDatagrams(UDPDrop::kLookup, 1);
        }
        continue;
      }
      udp::endpoint ep;
      if (!targetFor(i, key, host, ep)) continue;
      fresh = openMapping(ep, name, nameLen, key, host);
      if (!fresh) {
        dropDatagrams(UDPDrop::kNoMapping, 1);
        continue;
      }
      m = fresh.get();
    } else if (!m->settled && m->madeInBatch != batchStamp_) {
      settle(*m);
    }
    touch(*m, now);
    next_[i] = -1;
    if (m->groupStamp == batchStamp_) {
      Group& g = groups_[m->group];
      next_[g.last] = i;
      g.last = i;
    } else {
      m->groupStamp = batchStamp_;
      m->group = static_cast<int>(groups_.size());
      groups_.push_back(Group{fresh ? std::move(fresh) : *entry, i, i});
    }
  }
  for (size_t g = 0; g < groups_.size(); ++g) {
    Mapping& m = *groups_[g].mapping;
    if (m.removed) continue;
    for (int i = groups_[g].first; i >= 0; i = next_[i]) {
      if (framer_) {
        const auto f = framer_->Frame(in_.names[i], in_.msgs[i].msg_hdr.msg_namelen, in_.slot(i),
                                      in_.length(i));
        runList_.add(&m, nullptr, 0, f.data(), f.size(), m.gsoOut);
      } else {
        runList_.add(&m, nullptr, 0, in_.slot(i), in_.length(i), m.gsoOut);
      }
    }
    flushRun(groups_[g].mapping);
    if (framer_) framer_->Release();
  }
  groups_.clear();
  publishRank();
}
void UDPWorker::flushRun(const std::shared_ptr<Mapping>& mp) {
  Mapping& m = *mp;
  int64_t bytes = 0;
  for (int i = 0; i < runList_.size(); ++i) bytes += runList_.bytes(i);
  if (framer_) bytes -= framer_->TakeHeaderBytes();  // not the client's bytes
  proxy_->ReceiveDataCallback(bytes);  // counted before the send, sent or not
  m.bytesIn += bytes;
  if (m.held && !sendHeld(m)) {
    // The socket is still full: this batch is dropped, as a full queue
    // would drop it.
    int64_t count = 0;
    for (int i = 0; i < runList_.size(); ++i) count += static_cast<int64_t>(runList_.at(i)->msg_hdr.msg_iovlen);
    if (!m.removed) dropDatagrams(UDPDrop::kQueueFull, count);
    runList_.clear();
    return;
  }
  int from = 0;
  while (from < runList_.size() && !m.removed) {
    const int k = ::sendmmsg(m.fd, runList_.at(from), static_cast<unsigned>(runList_.size() - from),
                             MSG_DONTWAIT);
    if (k > 0) {
      from += k;
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket's buffer is full: the rest waits for it to drain.
      hold(m, from);
      break;
    }
    if (runList_.grouped(from) && gsoRefused(err)) {
      m.gsoOut = false;
      int err2 = 0;
      sendUngrouped(m.fd, runList_, from, err2);
      if (err2 == 0 || err2 == EAGAIN || err2 == EWOULDBLOCK) {
        ++from;
        continue;
      }
    }
    // The client's target socket is broken (e.g. the target refused an
    // earlier datagram). Drop the mapping so that the client's next datagram
    // opens a fresh socket instead of failing until the sweep.
    removeMapping(m);
    break;
  }
  runList_.clear();
}

int64_t UDPWorker::sendUngrouped(int fd, UDPSendList& list, int i, int& err) {
  const msghdr& group = list.at(i)->msg_hdr;
  int64_t bytes = 0;
  err = 0;
  for (size_t j = 0; j < group.msg_iovlen; ++j) {
    msghdr h{};
    h.msg_name = group.msg_name;
    h.msg_namelen = group.msg_namelen;
    h.msg_iov = &group.msg_iov[j];
    h.msg_iovlen = 1;
    if (::sendmsg(fd, &h, MSG_DONTWAIT) < 0) {
      err = errno;
      return bytes;
    }
    bytes += static_cast<int64_t>(group.msg_iov[j].iov_len);
  }
  return bytes;
}

}  // namespace tarnwick::base
