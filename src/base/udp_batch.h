// The UDP relay's batches: the vectors recvmmsg fills from one arena of
// package-size slots, and the list of datagrams one sendmmsg call sends,
// where consecutive datagrams of one owner and one length become a single
// UDP GSO message (the receiver still gets them one by one). Plain data,
// used by one worker on one thread.
#pragma once

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pool/buffer_pool.h"

namespace tarnwick::base {

// UDP GSO limits: segments per message and bytes per message.
inline constexpr int kMaxGSOSegments = 64;
inline constexpr int64_t kMaxGSOBytes = 65000;

// Datagrams for one sendmmsg call. Consecutive datagrams to one destination
// with one length (the last of a group may be shorter) become one message
// with a UDP_SEGMENT control, when the caller allows it.
class UDPSendList {
 public:
  void init(int maxDatagrams);
  // Frees the vectors; init makes the list usable again.
  void release();
  // Bytes of the vectors, for the figures of what a worker holds.
  size_t heapBytes() const;
  void clear() { messages_ = iovs_ = 0; }
  bool empty() const { return messages_ == 0; }
  int size() const { return messages_; }
  // dest null: a connected socket. `owner` identifies the datagram's client.
  void add(const void* owner, const sockaddr* dest, socklen_t destLen, uint8_t* data, size_t len,
           bool gso);
  mmsghdr* at(int i) { return &msgs_[i]; }
  const void* owner(int i) const { return owner_[i]; }
  bool grouped(int i) const { return msgs_[i].msg_hdr.msg_iovlen > 1; }
  int64_t bytes(int i) const { return bytes_[i]; }
  // The GSO segment size of message i (0 when it is a single datagram).
  int segment(int i) const { return grouped(i) ? segment_[i] : 0; }

 private:
  struct Control {
    alignas(cmsghdr) char data[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iov_;
  std::vector<Control> control_;
  std::vector<const void*> owner_;
  std::vector<int64_t> bytes_;
  std::vector<uint16_t> segment_;  // a group's datagram length
  std::vector<bool> open_;         // a group that may still grow
  int messages_ = 0;
  int iovs_ = 0;
};

// recvmmsg vectors over one arena of slotSize slots.
struct UDPRecvBatch {
  void init(int slots, int slotSize, bool withNames);
  // Gives the arena back to the pool and frees the vectors (slots 0); init
  // makes the batch usable again.
  void release();
  // Bytes of the arena and the vectors.
  size_t heapBytes() const;
  // Makes the first n slots ready for the next receive.
  void reused(int n);
  uint8_t* slot(int i) { return arena.data() + static_cast<size_t>(i) * slotSize; }
  // The bytes in slot i (a longer datagram was cut to the slot).
  size_t length(int i) const {
    return std::min<size_t>(msgs[i].msg_len, static_cast<size_t>(slotSize));
  }
  // The datagram did not fit its slot (received with MSG_TRUNC, msg_len is
  // its real length).
  bool truncated(int i) const { return (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
  pool::Buf arena;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> names;
  int slots = 0;
  int slotSize = 0;
};

}  // namespace tarnwick::base
