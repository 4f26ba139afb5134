#include "base/udp_batch.h"

#include <cstring>

namespace tarnwick::base {

void UDPSendList::init(int maxDatagrams) {
  msgs_.assign(maxDatagrams, mmsghdr{});
  iov_.assign(maxDatagrams, iovec{});
  control_.assign(maxDatagrams, Control{});
  owner_.assign(maxDatagrams, nullptr);
  bytes_.assign(maxDatagrams, 0);
  segment_.assign(maxDatagrams, 0);
  open_.assign(maxDatagrams, false);
  clear();
}

void UDPSendList::release() {
  // Swapped with empty vectors: clear() would keep the capacity.
  std::vector<mmsghdr>().swap(msgs_);
  std::vector<iovec>().swap(iov_);
  std::vector<Control>().swap(control_);
  std::vector<const void*>().swap(owner_);
  std::vector<int64_t>().swap(bytes_);
  std::vector<uint16_t>().swap(segment_);
  std::vector<bool>().swap(open_);
  clear();
}

size_t UDPSendList::heapBytes() const {
  return msgs_.capacity() * sizeof(mmsghdr) + iov_.capacity() * sizeof(iovec) +
         control_.capacity() * sizeof(Control) + owner_.capacity() * sizeof(const void*) +
         bytes_.capacity() * sizeof(int64_t) + segment_.capacity() * sizeof(uint16_t) +
         open_.capacity() / 8;
}

void UDPSendList::add(const void* owner, const sockaddr* dest, socklen_t destLen, uint8_t* data,
                      size_t len, bool gso) {
  if (gso && len > 0 && messages_ > 0) {
    const int i = messages_ - 1;
    msghdr& h = msgs_[i].msg_hdr;
    if (owner_[i] == owner && open_[i] && static_cast<int>(h.msg_iovlen) < kMaxGSOSegments &&
        bytes_[i] + static_cast<int64_t>(len) <= kMaxGSOBytes && len <= segment_[i]) {
      // The message's iovecs are the last ones in iov_, so it grows in place.
      iov_[iovs_++] = iovec{data, len};
      ++h.msg_iovlen;
      bytes_[i] += static_cast<int64_t>(len);
      if (len < segment_[i]) open_[i] = false;  // a shorter datagram ends a group
      if (h.msg_iovlen == 2) {
        h.msg_control = control_[i].data;
        h.msg_controllen = sizeof control_[i].data;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = segment_[i];
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      return;
    }
  }
  const int i = messages_++;
  iov_[iovs_] = iovec{data, len};
  mmsghdr& m = msgs_[i];
  m = mmsghdr{};
  m.msg_hdr.msg_name = const_cast<sockaddr*>(dest);
  m.msg_hdr.msg_namelen = dest ? destLen : 0;
  m.msg_hdr.msg_iov = &iov_[iovs_];
  m.msg_hdr.msg_iovlen = 1;
  ++iovs_;
  owner_[i] = owner;
  bytes_[i] = static_cast<int64_t>(len);
  segment_[i] = static_cast<uint16_t>(len);
  open_[i] = gso && len > 0;
}

void UDPRecvBatch::init(int n, int size, bool withNames) {
  slots = n;
  slotSize = size;
  arena = pool::GetBuf(static_cast<size_t>(n) * static_cast<size_t>(size));
  msgs.assign(n, mmsghdr{});
  iov.assign(n, iovec{});
  names.assign(withNames ? n : 0, sockaddr_storage{});
  for (int i = 0; i < n; ++i) {
    iov[i] = iovec{slot(i), static_cast<size_t>(slotSize)};
    msghdr& h = msgs[i].msg_hdr;
    h.msg_iov = &iov[i];
    h.msg_iovlen = 1;
    h.msg_name = withNames ? &names[i] : nullptr;
    h.msg_namelen = withNames ? sizeof(sockaddr_storage) : 0;
  }
}

void UDPRecvBatch::release() {
  pool::PutBuf(std::move(arena));
  arena = pool::Buf();
  std::vector<mmsghdr>().swap(msgs);
  std::vector<iovec>().swap(iov);
  std::vector<sockaddr_storage>().swap(names);
  slots = 0;
}

size_t UDPRecvBatch::heapBytes() const {
  return arena.capacity() + msgs.capacity() * sizeof(mmsghdr) + iov.capacity() * sizeof(iovec) +
         names.capacity() * sizeof(sockaddr_storage);
}

void UDPRecvBatch::reused(int n) {
  // The kernel writes only lengths and flags, and the name length when
  // there are names; the vectors themselves stay as init made them.
  if (names.empty()) return;
  for (int i = 0; i < n; ++i) msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
}

}  // namespace tarnwick::base
