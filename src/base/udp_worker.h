// UDPWorker: one listening UDP socket of a UDPProxy and everything that hangs
// off it: the reader that admits and forwards datagrams, the client table of
// that socket, the reply readers of its client mappings (or, in short mode,
// of each datagram) and the idle sweep. A worker lives on exactly one event
// loop; all of its state is touched only from that loop's thread, so it takes
// no locks. The constructor and Start() may be called from any thread,
// Close() only on the worker's loop.
//
// A client always reaches the same worker: in performance mode the proxy's
// sockets share the port through SO_REUSEPORT and the kernel picks the socket
// by the sender's address and port, so each client has exactly one mapping.
//
// The hot path keeps the kernel busy rather than the loop: the listening
// socket and every mapping's target socket sit in one epoll set of the
// worker (edge-triggered), so one wake-up serves every socket that is ready;
// datagrams are received with recvmmsg, each client's datagrams go out in one
// sendmmsg, and all replies of a round leave the listening socket in one
// sendmmsg. Consecutive datagrams of one size to one destination travel as
// one UDP GSO message (the receiver still gets them one by one).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/engine.h"
#include "pool/buffer_pool.h"

namespace tarnwick::base {

class UDPProxy;

// A client's address as the table key: the raw address bytes and port as
// received (an IPv4 client of a dual-stack socket keeps its mapped form).
struct UDPClientKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint32_t portFamily = 0;  // port | family << 16
  uint32_t scope = 0;

  static UDPClientKey Of(const sockaddr_storage& sa);
  bool operator==(const UDPClientKey&) const = default;
};

struct UDPClientKeyHash {
  size_t operator()(const UDPClientKey& k) const noexcept {
    uint64_t h = k.hi * 0x9E3779B97F4A7C15ull;
    h ^= k.lo + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= (static_cast<uint64_t>(k.portFamily) << 32 | k.scope) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Asks for receive and send buffers of `bytes` on a socket: the exact size
// for a privileged process, else as much as the system's maximum allows.
void SetUDPSocketBuffers(int fd, int bytes);

// What a worker needs to know of its proxy, fixed when the proxy starts.
struct UDPWorkerConfig {
  int packageSize = 1500;  // receive buffer per datagram
  bool shortMode = false;  // fresh target socket per datagram, one reply
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds sweepPeriod{std::chrono::seconds(1)};
};

// Datagrams for one sendmmsg call. Consecutive datagrams to one destination
// with one length (the last of a group may be shorter) become one message
// with a UDP_SEGMENT control, when the caller allows it.
class UDPSendList {
 public:
  void init(int maxDatagrams);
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

class UDPWorker : public std::enable_shared_from_this<UDPWorker>, private Engine::Watch {
 public:
  // `listen` is a bound socket; the worker takes it over.
  UDPWorker(std::shared_ptr<UDPProxy> proxy, boost::asio::io_context& loop,
            boost::asio::ip::udp::socket listen, const UDPWorkerConfig& config);
  ~UDPWorker();
  UDPWorker(const UDPWorker&) = delete;
  UDPWorker& operator=(const UDPWorker&) = delete;

  // Spawns the relay loop and the idle sweep on the worker's loop.
  void Start();
  // Closes the listening socket and every mapping's target socket and empties
  // the client table (lowering the counts for each mapping and its reply
  // reader). Loop thread only.
  void Close();

  boost::asio::io_context& Loop() { return loop_; }

 private:
  // One client mapping: the client's own target socket.
  struct Mapping {
    int fd = -1;              // connected to the chosen target; -1 once closed
    sockaddr_storage client{};  // where replies go, as received
    socklen_t clientLen = 0;
    UDPClientKey key;
    std::string host;         // the client's host text, for the admission hook
    int64_t lastTime = 0;     // steady-clock nanoseconds of the last datagram either way
    bool removed = false;     // out of the table, socket closed
    bool hot = false;         // in hot_: its socket was not drained
    bool gsoOut = true;       // GSO towards the target still worth trying
    bool gsoBack = true;      // GSO towards the client still worth trying
    uint64_t groupStamp = 0;  // batchStamp_ of the batch in which `group` is valid
    int group = 0;            // index in groups_
  };

  // The datagrams of one client in the current batch, linked through next_.
  struct Group {
    std::shared_ptr<Mapping> mapping;
    int first = 0;
    int last = 0;
  };

  // recvmmsg vectors over one arena of packageSize slots.
  struct Batch {
    void init(int slots, int slotSize, bool withNames);
    // Makes the first n slots ready for the next receive.
    void reused(int n);
    uint8_t* slot(int i) { return arena.data() + static_cast<size_t>(i) * slotSize; }
    size_t length(int i) const {
      return std::min<size_t>(msgs[i].msg_len, static_cast<size_t>(slotSize));
    }
    pool::Buf arena;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> names;
    int slots = 0;
    int slotSize = 0;
  };

  boost::asio::awaitable<void> relayLoop(std::shared_ptr<UDPWorker> self);
  boost::asio::awaitable<void> forwardBatch(int n);
  boost::asio::awaitable<void> forwardShort(int n);
  boost::asio::awaitable<void> sweepLoop(std::shared_ptr<UDPWorker> self);
  boost::asio::awaitable<void> shortReply(std::shared_ptr<UDPWorker> self,
                                          boost::asio::ip::udp::socket target,
                                          sockaddr_storage client, socklen_t clientLen);

  // Reads the listening socket once; false when it had nothing.
  boost::asio::awaitable<bool> readClients();
  // Drains a mapping's replies into the reply list (flushing when full).
  void readReplies(const std::shared_ptr<Mapping>& m);
  // Sends the collected replies from the listening socket.
  void flushReplies();
  // Sends runList_ (one client's datagrams) on its target socket; waits while
  // the socket's buffer is full. A send error drops the mapping.
  boost::asio::awaitable<void> flushRun(std::shared_ptr<Mapping> m);
  // Sends one message of a list datagram by datagram (after GSO was refused);
  // returns the bytes sent and the last error (0 when all went).
  int64_t sendUngrouped(int fd, UDPSendList& list, int i, int& err);

  // The next target (balance lists advance), resolved for the proxy's
  // protocol; false after logging a resolution failure.
  boost::asio::awaitable<bool> nextTarget(boost::asio::ip::udp::endpoint& out);
  // A new mapping with its target socket connected to ep, in the table and
  // in the epoll set; null when the socket cannot be opened.
  std::shared_ptr<Mapping> openMapping(const boost::asio::ip::udp::endpoint& ep,
                                       const sockaddr_storage& client, socklen_t clientLen,
                                       const UDPClientKey& key, std::string_view host);
  void removeMapping(Mapping& m);
  void closeMapping(Mapping& m);  // closes the socket, marks it removed

  const std::shared_ptr<UDPProxy> proxy_;
  boost::asio::io_context& loop_;
  int listenFd_ = -1;  // -1 once closed
  int epollFd_ = -1;   // the listening socket and every mapping's socket
  // On one of the engine's loops epollFd_ is a member of the loop's own
  // epoll set (watched_), and the idle relay loop sleeps on wake_, which
  // Ready() cancels; elsewhere Asio watches it through epollWatch_, which
  // then owns it.
  bool watched_ = false;
  boost::asio::posix::stream_descriptor epollWatch_;
  boost::asio::steady_timer wake_;
  void Ready() override;
  const UDPWorkerConfig config_;
  boost::asio::steady_timer sweepTimer_;
  bool closed_ = false;
  bool idle_ = false;  // the relay loop sleeps between rounds

  std::unordered_map<UDPClientKey, std::shared_ptr<Mapping>, UDPClientKeyHash> clients_;
  // Removed mappings wait here until the relay loop is between rounds: an
  // epoll round may still name them.
  std::vector<std::shared_ptr<Mapping>> graveyard_;
  std::vector<std::shared_ptr<Mapping>> hot_;  // sockets with datagrams left
  bool listenHot_ = false;

  Batch in_;     // datagrams from clients
  Batch reply_;  // replies from targets, until flushReplies
  int replies_ = 0;       // reply slots in use
  uint64_t batchStamp_ = 0;
  std::vector<Group> groups_;
  std::vector<int> next_;  // next datagram of the same client in in_, -1 at the end
  UDPSendList runList_;   // one client's datagrams of the current batch
  UDPSendList replyList_; // the replies of the current round
};

}  // namespace tarnwick::base
