// UDPWorker: one listening UDP socket of a UDPProxy and everything that hangs
// off it: admission and forwarding of datagrams, the client table of that
// socket, the replies of its client mappings (or, in short mode, of each
// datagram), lookups of targets given by name, and the idle sweep. A worker
// lives on exactly one event loop; all of its state is touched only from
// that loop's thread, so it takes no locks. Create() and Start() may be
// called from any thread, Close() only on the worker's loop.
//
// A client always reaches the same worker: in performance mode the proxy's
// sockets share the port through SO_REUSEPORT and the kernel picks the socket
// by the sender's address and port, so each client has exactly one mapping.
//
// The hot path keeps the kernel busy rather than the loop: the listening
// socket and every mapping's target socket sit directly in the loop's own
// epoll set (through its RelayPoller, edge-triggered; each mapping is an
// endpoint of its own with a slot key, so an event that comes after its
// mapping has gone, even one for a new mapping in the same slot, finds
// nothing). A datagram thus costs one wait, one receive and one send. Each
// readiness event drains its socket in a few reads that never wait; what is
// still left then (the socket stays "hot": no new edge would report it)
// goes on in a posted turn, so the loop's other work gets a turn between.
// Datagrams are received with recvmmsg, each client's datagrams go out in
// one sendmmsg, and the replies read during one batch of the loop's events
// (or one turn) leave the listening socket in one sendmmsg, runs of one size
// to one destination as one UDP GSO message (udp_batch.h).
//
// No read or send waits: a new client whose target is a host name waits
// for its lookup on its own (its datagrams held, bounded) while mapped
// clients go on; a failed lookup is remembered for a few seconds; a target
// socket whose buffer is full keeps the rest of its batch until the socket
// is writable again (EPOLLOUT), and drops later batches while it is full.
//
// The table is bounded: at its share of the proxy's connection limit a new
// client takes the place of the longest-idle mapping, and at the global
// limit a new client anywhere in the process may take one (udp_reclaim.h).
// Mappings sit in two lists ordered by their last activity: fresh ones
// (only the datagrams of the batch that made them) and settled ones (the
// client sent again later). A settled client counts as idle only after a
// grace time, so a flood of one-datagram sources displaces its own kind
// while clients that keep talking keep their mappings.
//
// The member functions live in the file of their job: udp_worker.cc (start,
// close, reads and dispatch of the loop's events and turns),
// udp_worker_forward.cc (the forward batch), udp_worker_held.cc (datagrams a
// full target socket has not taken), udp_worker_lookup.cc (targets of new
// clients, lookups of names), udp_worker_replies.cc (the reply batch),
// udp_worker_short.cc (short mode), udp_worker_mappings.cc (the client
// table, its idle order and its limits), udp_worker_sweep.cc (the idle sweep
// and the batches' lifetime).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/conn_list.h"
#include "base/relay_figures.h"
#include "base/relay_loop.h"
#include "base/relay_poller.h"
#include "base/udp_batch.h"
#include "base/udp_client_key.h"
#include "base/udp_proxy_header.h"
#include "base/udp_reclaim.h"
#include "core/log_fold.h"
#include "core/result.h"
#include "pool/buffer_pool.h"

namespace tarnwick::base {

class UDPProxy;
struct RelayTarget;
class TargetLookup;

// Asks for receive and send buffers of `bytes` on a socket: the exact size
// for a privileged process, else as much as the system's maximum allows.
void SetUDPSocketBuffers(int fd, int bytes);

// What makes a new mapping's target socket (testing/seams.h can replace it).
using UDPTargetSocketFunc = int (*)(const boost::asio::ip::udp::endpoint& target);

// What a worker needs to know of its proxy, fixed when the proxy starts.
struct UDPWorkerConfig {
  int packageSize = 1500;  // receive buffer per datagram
  bool shortMode = false;  // fresh target socket per datagram, one reply
  std::chrono::nanoseconds idleTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds sweepPeriod{std::chrono::seconds(1)};
  // Mappings (short mode: datagrams awaiting their reply) this worker keeps
  // at most: its share of the proxy's connection limit.
  int64_t maxMappings = 256;
  // A PROXY v2 header ahead of every datagram sent to a target.
  bool proxyHeader = false;
};

class UDPWorker final : public std::enable_shared_from_this<UDPWorker>,
                        private RelayEndpoint,
                        private UDPReclaimable {
 public:
  // `listenFd` is a bound socket; the worker owns it from here on, also
  // when creation fails.
  static core::Result<std::shared_ptr<UDPWorker>> Create(std::shared_ptr<UDPProxy> proxy,
                                                        int loop, int listenFd,
                                                        const UDPWorkerConfig& config);
  ~UDPWorker();
  UDPWorker(const UDPWorker&) = delete;
  UDPWorker& operator=(const UDPWorker&) = delete;

  // Puts the listening socket into the loop's epoll set (through its
  // RelayPoller) and starts the idle sweep; loop thread only. On failure
  // nothing has started and the worker may be dropped on any thread.
  core::Result<void> Start();
  // Closes the listening socket and every mapping's target socket, empties
  // the client table (lowering the counts for each mapping and its reply
  // reader) and cancels lookups. Loop thread only.
  void Close();

  RelayLoop& Loop() { return loop_; }

 private:
  struct Token {};

 public:
  UDPWorker(Token, std::shared_ptr<UDPProxy> proxy, int loop, int listenFd,
            const UDPWorkerConfig& config);

 private:
  // One client mapping: the client's own target socket, an endpoint of the
  // loop's poller while it is in the table.
  struct Mapping final : RelayEndpoint, ListedConn {
    explicit Mapping(UDPWorker& w) : worker(w) {}
    void OnEvent(int, uint32_t events) override { worker.onMappingEvent(*this, events); }
    void DescribeConn(ConnFields& f) const override;
    void CloseByAdmin() override { worker.closeByAdmin(*this); }

    UDPWorker& worker;
    Mapping* older = nullptr;  // neighbours in its idle list
    Mapping* newer = nullptr;
    bool settled = false;      // in settled_: the client sent again after its first batch
    uint64_t madeInBatch = 0;  // batchStamp_ when it was made
    uint64_t pollKey = 0;     // in the poller, until closed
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
    bool cutLogged = false;   // a datagram too long for the package size was logged
    uint64_t groupStamp = 0;  // batchStamp_ of the batch in which `group` is valid
    int group = 0;            // index in groups_
    // Datagrams a full target socket has not taken yet (back to back in
    // `held`, lengths in heldLens from heldNext on); the socket's set entry
    // then also asks for EPOLLOUT.
    pool::Buf held;
    std::vector<uint32_t> heldLens;
    size_t heldNext = 0;
    size_t heldOff = 0;
    // For the admin's view (conn_list.h).
    boost::asio::ip::udp::endpoint target;
    int64_t madeUnixMillis = 0;
    int64_t bytesIn = 0;   // from the client, counted as the proxy counts them
    int64_t bytesOut = 0;  // replies read from the target
  };

  // Mappings from longest idle to last active (intrusive, loop thread only).
  struct IdleList {
    Mapping* oldest = nullptr;
    Mapping* newest = nullptr;
  };

  // The datagrams of one client in the current batch, linked through next_.
  struct Group {
    std::shared_ptr<Mapping> mapping;
    int first = 0;
    int last = 0;
  };

  // A new client (or, in short mode, a datagram) waiting for its target's
  // lookup, with copies of its datagrams.
  struct Pending {
    bool shortMode = false;
    UDPClientKey key;
    sockaddr_storage client{};
    socklen_t clientLen = 0;
    std::string host;
    std::string targetText;
    uint16_t port = 0;
    std::vector<pool::Buf> datagrams;
    std::shared_ptr<TargetLookup> lookup;
  };

  // The listening socket is readable.
  void OnEvent(int sock, uint32_t events) override;
  // The replies read during the batch leave; removed mappings go.
  void OnBatchEnd() override;
  void onMappingEvent(Mapping& m, uint32_t events);
  // Once per batch of events that this worker handled a part of.
  void askBatchEnd();
  // Serves the sockets left hot, then posts the next turn if some still are.
  void turn();
  void queueTurn();
  // Reads the listening socket a few times; left hot when not drained.
  void readListen();
  // Reads the listening socket once; true when more may be waiting.
  bool readClients();
  void forwardBatch(int n);
  void forwardShort(int n);
  // A datagram too long for the package size: counted, logged once per
  // mapping (or folded per worker for clients without one).
  void dropCut(Mapping* m, int i);
  // Drains a mapping's replies into the reply list (flushing when full), a
  // few reads at most; left hot when not drained.
  void readReplies(const std::shared_ptr<Mapping>& m);
  // Sends the collected replies from the listening socket.
  void flushReplies();
  // Sends runList_ (one client's datagrams) on its target socket. What a
  // full socket does not take waits in the mapping until it is writable;
  // a send error drops the mapping.
  void flushRun(const std::shared_ptr<Mapping>& m);
  // Sends held datagrams; true when none are left.
  bool sendHeld(Mapping& m);
  void hold(Mapping& m, int from);
  void watchOutput(Mapping& m, bool on);
  // Sends one message of a list datagram by datagram (after GSO was refused);
  // returns the bytes sent and the last error (0 when all went).
  int64_t sendUngrouped(int fd, UDPSendList& list, int i, int& err);

  // The next target (balance lists advance). Literal targets come back at
  // once in `ep` (true); a name starts a lookup for the datagram (false),
  // as does a target that cannot be used (after logging).
  bool targetFor(int i, const UDPClientKey& key, std::string_view host, boost::asio::ip::udp::endpoint& ep);
  void startLookup(const RelayTarget& t, int i, const UDPClientKey& key, std::string_view host);
  void onLookup(uint64_t id, core::Result<std::vector<boost::asio::ip::address>> r);
  void dropDatagrams(UDPDrop why, int64_t n);
  // Sends one datagram on a fresh socket and waits for its one reply.
  void sendShort(const boost::asio::ip::udp::endpoint& ep, const sockaddr_storage& client,
                 socklen_t clientLen, const uint8_t* data, size_t len);
  // The receive and send batches: built by the first datagram, given back
  // by the sweep once the worker has been idle for a sweep period, so an
  // enabled proxy that sees no traffic holds none. The sweep runs only
  // while they are held (there is nothing to sweep before).
  void makeBatches();
  void dropBatches();
  bool idleWithBatches() const;
  // The idle sweep: a timer every sweep period while the batches are held.
  void armSweep();
  void sweep();
  // Short mode: one datagram's reply awaited on its own socket (owned by
  // the wait from here on), for kShortReadDeadline at most.
  struct ShortWait;
  void awaitShortReply(int fd, const sockaddr_storage& client, socklen_t clientLen);
  void onShortReply(ShortWait& w);

  // A new mapping with its target socket connected to ep, in the table and
  // in the loop's epoll set; null when the socket cannot be opened.
  std::shared_ptr<Mapping> openMapping(const boost::asio::ip::udp::endpoint& ep,
                                       const sockaddr_storage& client, socklen_t clientLen,
                                       const UDPClientKey& key, std::string_view host);
  void removeMapping(Mapping& m, bool claimed = false);
  // The admin's close (conn_list.h), from a loop job.
  void closeByAdmin(Mapping& m);
  // Closes the socket, leaves the poller, marks it removed and lowers the
  // counts; the global share stays with the claimer when `claimed`.
  void closeMapping(Mapping& m, bool claimed = false);

  // Activity of a mapping: its stamp moves on and it becomes the newest of
  // its list.
  void touch(Mapping& m, int64_t now);
  void settle(Mapping& m);
  static void unlink(IdleList& l, Mapping& m);
  static void pushNewest(IdleList& l, Mapping& m);
  // The mapping to give up next (longest idle, settled ones after a grace
  // time), null when there is none, and its rank for the global picker.
  Mapping* victim() const;
  static int64_t rankOf(const Mapping& m);
  void publishRank();
  // Makes room for a new client at this worker's share of the proxy limit.
  void evictForNewClient(const sockaddr_storage& client, socklen_t clientLen);
  // The count for a new mapping or short-mode datagram, taken globally; on
  // false it is turned away (and that logged, folded).
  bool acquireGlobal(int64_t n);
  // A claim from another thread (udp_reclaim.h): posted to this loop.
  void ScheduleReclaim() override;
  void reclaimOne();

  const std::shared_ptr<UDPProxy> proxy_;
  RelayPoller& poller_;
  RelayLoop& loop_;
  uint64_t key_ = 0;  // of the listening socket in the poller, once started
  int listenFd_ = -1;  // -1 once closed
  const UDPWorkerConfig config_;
  uint64_t sweepTimer_ = 0;  // the loop's timer id; 0: none
  bool started_ = false;
  bool closed_ = false;
  bool turnQueued_ = false;      // turn() runs in a posted handler
  bool batchEndAsked_ = false;   // OnBatchEnd() comes after the current batch
  bool sweeping_ = false;        // the sweep timer is armed
  bool received_ = false;        // the listening socket was read since the last sweep
  int64_t batchBytes_ = 0;       // what makeBatches took, as the proxy counts it

  std::unordered_map<UDPClientKey, std::shared_ptr<Mapping>, UDPClientKeyHash> clients_;
  IdleList fresh_;
  IdleList settled_;
  int64_t mapped_ = 0;         // mappings open (in the table, or being closed by Close)
  int64_t shortInFlight_ = 0;  // short mode: datagrams whose reply is awaited
  // Removed mappings wait here until the batch or turn is over: the code
  // that removed one may still be using it.
  std::vector<std::shared_ptr<Mapping>> graveyard_;
  std::vector<std::shared_ptr<Mapping>> hot_;  // sockets with datagrams left
  std::vector<std::shared_ptr<Mapping>> hotScratch_;
  bool listenHot_ = false;

  std::unordered_map<uint64_t, std::unique_ptr<Pending>> lookups_;
  std::unordered_map<UDPClientKey, uint64_t, UDPClientKeyHash> pendingClients_;
  uint64_t lookupIds_ = 0;
  std::unordered_map<std::string, int64_t> failedUntil_;  // target text -> steady nanoseconds
  core::LogFold lookupFold_;
  core::LogFold cutFold_;

  // Empty (slots 0) until makeBatches and after dropBatches.
  UDPRecvBatch in_;     // datagrams from clients
  UDPRecvBatch reply_;  // replies from targets, until flushReplies
  int replies_ = 0;       // reply slots in use
  uint64_t batchStamp_ = 0;
  std::vector<Group> groups_;
  std::vector<int> next_;  // next datagram of the same client in in_, -1 at the end
  UDPSendList runList_;   // one client's datagrams of the current batch
  std::unique_ptr<UDPHeaderFramer> framer_;  // only with config_.proxyHeader
  UDPSendList replyList_; // the replies of the current batch or turn
};

}  // namespace tarnwick::base
