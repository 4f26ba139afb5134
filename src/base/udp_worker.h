// UDPWorker: one listening UDP socket of a UDPProxy and everything that hangs
// off it: the reader that admits and forwards datagrams, the client table of
// that socket, one reply reader per client mapping (or per datagram in short
// mode) and the idle sweep. A worker lives on exactly one event loop; all of
// its state is touched only from that loop's thread, so it takes no locks.
// Start() and the constructor may be called from any thread, Close() only on
// the worker's loop.
//
// A client always reaches the same worker: in performance mode the proxy's
// sockets share the port through SO_REUSEPORT, and the kernel picks the socket
// by the sender's address and port, so each client has exactly one mapping.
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
#include <boost/asio/steady_timer.hpp>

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
  int packageSize = 1500;      // receive buffer per datagram
  bool shortMode = false;      // fresh target socket per datagram, one reply
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds sweepPeriod{std::chrono::seconds(1)};
};

class UDPWorker : public std::enable_shared_from_this<UDPWorker> {
 public:
  UDPWorker(std::shared_ptr<UDPProxy> proxy, boost::asio::io_context& loop,
            boost::asio::ip::udp::socket listen, const UDPWorkerConfig& config);
  ~UDPWorker();
  UDPWorker(const UDPWorker&) = delete;
  UDPWorker& operator=(const UDPWorker&) = delete;

  // Spawns the reader and the idle sweep on the worker's loop.
  void Start();
  // Closes the listening socket and every mapping's target socket and empties
  // the client table (lowering the counts once per mapping). The reply
  // readers end as their sockets close. Loop thread only.
  void Close();

  boost::asio::io_context& Loop() { return loop_; }

 private:
  // One client mapping: the client's own target socket.
  struct Mapping {
    explicit Mapping(boost::asio::io_context& loop) : target(loop) {}
    boost::asio::ip::udp::socket target;  // connected to the chosen target
    sockaddr_storage client{};            // where replies go, as received
    socklen_t clientLen = 0;
    UDPClientKey key;
    std::string host;       // the client's host text, for the admission hook
    int64_t lastTime = 0;   // steady-clock nanoseconds of the last datagram either way
    bool removed = false;   // out of the table, socket closed
  };

  // recvmmsg/sendmmsg vectors over one arena of packageSize slots.
  struct Batch {
    void init(int slots, int slotSize);
    void prepareReceive();  // resets names and lengths before a receive
    uint8_t* slot(int i) { return arena.data() + static_cast<size_t>(i) * slotSize; }
    pool::Buf arena;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> names;
    int slots = 0;
    int slotSize = 0;
  };

  boost::asio::awaitable<void> readLoop(std::shared_ptr<UDPWorker> self);
  boost::asio::awaitable<void> forwardBatch(int n);
  boost::asio::awaitable<void> forwardShort(int n);
  boost::asio::awaitable<void> sweepLoop(std::shared_ptr<UDPWorker> self);
  boost::asio::awaitable<void> replyLoop(std::shared_ptr<UDPWorker> self,
                                         std::shared_ptr<Mapping> m);
  boost::asio::awaitable<void> shortReply(std::shared_ptr<UDPWorker> self,
                                          boost::asio::ip::udp::socket target,
                                          sockaddr_storage client, socklen_t clientLen);

  // The next target (balance lists advance), resolved for the proxy's
  // protocol; false after logging a resolution failure.
  boost::asio::awaitable<bool> nextTarget(boost::asio::ip::udp::endpoint& out);
  // A new target socket connected to ep with the large buffers; false when
  // it cannot be opened (dropped without a log line).
  bool openTarget(boost::asio::ip::udp::socket& s, const boost::asio::ip::udp::endpoint& ep);
  // Sends msgs [from, to) of the forward batch on m's socket. Returns the
  // index reached: `to` when done, less when the socket's buffer is full.
  // A send error drops the mapping and counts the run as done.
  int sendRun(Mapping& m, int from, int to);
  // Sends n received replies from the reply batch to m's client.
  void sendReplies(const sockaddr_storage& client, socklen_t clientLen, int n);
  void removeMapping(Mapping& m);

  const std::shared_ptr<UDPProxy> proxy_;
  boost::asio::io_context& loop_;
  boost::asio::ip::udp::socket listen_;
  const UDPWorkerConfig config_;
  boost::asio::steady_timer sweepTimer_;
  bool closed_ = false;

  std::unordered_map<UDPClientKey, std::shared_ptr<Mapping>, UDPClientKeyHash> clients_;

  Batch in_;     // datagrams from clients (reader only)
  Batch reply_;  // replies from targets (reply readers; never held across a suspension)
  std::vector<mmsghdr> runMsgs_;  // one send run of the forward batch
  std::vector<Mapping*> runOwner_;  // mapping of each datagram in the forward batch
};

}  // namespace tarnwick::base
