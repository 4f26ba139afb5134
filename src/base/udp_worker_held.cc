// Held datagrams: what a full target socket did not take waits in its
// mapping until the socket is writable again.
#include "base/udp_worker.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/udp_worker_parts.h"

namespace tarnwick::base {
namespace {

using namespace udp_worker_parts;

}  // namespace

void UDPWorker::hold(Mapping& m, int from) {
  size_t total = 0;
  int count = 0;
  for (int i = from; i < runList_.size(); ++i) {
    total += static_cast<size_t>(runList_.bytes(i));
    count += static_cast<int>(runList_.at(i)->msg_hdr.msg_iovlen);
  }
  m.held = pool::GetBuf(std::max<size_t>(total, 1));
  m.heldLens.clear();
  m.heldLens.reserve(static_cast<size_t>(count));
  m.heldNext = 0;
  m.heldOff = 0;
  size_t off = 0;
  for (int i = from; i < runList_.size(); ++i) {
    const msghdr& h = runList_.at(i)->msg_hdr;
    for (size_t j = 0; j < h.msg_iovlen; ++j) {
      std::memcpy(m.held.data() + off, h.msg_iov[j].iov_base, h.msg_iov[j].iov_len);
      off += h.msg_iov[j].iov_len;
      m.heldLens.push_back(static_cast<uint32_t>(h.msg_iov[j].iov_len));
    }
  }
  watchOutput(m, true);
}

bool UDPWorker::sendHeld(Mapping& m) {
  while (m.heldNext < m.heldLens.size() && !m.removed) {
    // One sendmmsg's worth at a time, in the order they came.
    std::array<mmsghdr, kMaxBatch> msgs{};
    std::array<iovec, kMaxBatch> iov{};
    int k = 0;
    size_t off = m.heldOff;
    for (size_t j = m.heldNext; j < m.heldLens.size() && k < kMaxBatch; ++j, ++k) {
      iov[k] = iovec{m.held.data() + off, m.heldLens[j]};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      off += m.heldLens[j];
    }
    const int sent = ::sendmmsg(m.fd, msgs.data(), static_cast<unsigned>(k), MSG_DONTWAIT);
    if (sent > 0) {
      for (int j = 0; j < sent; ++j) m.heldOff += m.heldLens[m.heldNext++];
      continue;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    removeMapping(m);
    return false;
  }
  if (m.removed) return false;
  pool::PutBuf(std::move(m.held));
  m.held = pool::Buf();
  m.heldLens.clear();
  m.heldNext = m.heldOff = 0;
  watchOutput(m, false);
  return true;
}

void UDPWorker::watchOutput(Mapping& m, bool on) {
  poller_.WatchDatagramOutput(m.fd, m.pollKey, on);
}

}  // namespace tarnwick::base
