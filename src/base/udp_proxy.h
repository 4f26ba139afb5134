// UDPProxy: the relay for "udp", "udp4" and "udp6". Each client gets a target
// socket of its own (a mapping), so replies find their way back; mappings
// expire after 30 seconds without traffic either way. A proxy keeps at most
// its connection limit (SingleProxyMaxConnections) of mappings: when full, a
// new client takes the place of the longest-idle one, and at the global
// limit new clients and connections anywhere may take one (udp_reclaim.h).
// Short mode (the option, or target port 53) opens a fresh target socket per
// datagram and relays only its first answer within 30 ms. Performance mode listens with one socket per
// event loop (SO_REUSEPORT) for as many handlers as there are processors.
//
// StartProxy/StopProxy and the getters may be called from any thread except
// the relay's loop threads (StopProxy waits for the loops to close the
// sockets). listenConnMutex_ serialises start and stop; the client tables live
// in the workers, each owned by one loop (udp_worker.h).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/proxy.h"
#include "base/relay_rule_options.h"
#include "base/target_lookup.h"
#include "core/log_fold.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

class UDPWorker;

// Receive buffer size of a datagram when the option is below 1.
inline constexpr int kDefaultUDPPackageSize = 1500;
// The largest UDP payload.
inline constexpr int kMaxUDPPackageSize = 65507;
// Socket buffers asked for: per target socket, and per handler on the
// listening side.
inline constexpr int kUDPSocketBufferBytes = 4194304;

class UDPProxy final : public TCPUDPProxyCommonConf,
                       public std::enable_shared_from_this<UDPProxy> {
 public:
  UDPProxy(std::string proxyType, std::string listenIP, std::string targetIP,
           TargetList balanceTargetAddressList, int listenPort, int targetPort,
           const RelayRuleOptions& options);
  ~UDPProxy() override;

  void StartProxy() override;
  void StopProxy() override;
  std::string GetStatus() const override;

  // Receive buffer size per datagram; a longer datagram is dropped (and
  // counted, and logged once per client mapping). Set
  // clamps as the option does (below 1: 1500, above 65507: 65507) and takes
  // effect at the next start.
  int GetUDPPacketSize() const { return udpPackageSize_.load(std::memory_order_relaxed); }
  void SetUDPPacketSize(int size);

  bool GetUpm() const { return Upm_; }
  bool GetShortMode() const { return ShortMode_; }
  // Short mode in force: the option, or a target port of 53.
  bool ReadFromTargetOnce() const { return ShortMode_ || GetTargetPort() == 53; }
  // Processors in performance mode, else 1.
  int HandlerCount() const;

  // The port the listening sockets are bound to (the kernel's choice for
  // port 0); 0 while stopped.
  int ListeningPort() const;
  // Listening sockets while listening (one per loop in performance mode).
  int ListenSocketCount() const;

  // Datagrams dropped because a socket stayed full, a client's lookup was
  // under way too long or failed, or no socket could be had; and those
  // dropped because they were longer than the package size.
  int64_t DroppedDatagrams() const {
    const RelayFigures& f = Figures();
    return f.UDPDropped(UDPDrop::kQueueFull) + f.UDPDropped(UDPDrop::kLookup) + f.UDPDropped(UDPDrop::kNoMapping);
  }
  int64_t CutDatagrams() const {
    return Figures().UDPDropped(UDPDrop::kOversize) + Figures().UDPDropped(UDPDrop::kOversizeReply);
  }
  // Mappings closed to make room for a new client or connection.
  int64_t EvictedMappings() const { return evicted_.load(std::memory_order_relaxed); }
  // Bytes of receive and send batches the workers hold: a worker builds
  // them with its first datagram and gives them back once it has been idle
  // (no mapping, nothing received) for a sweep period.
  int64_t BatchBytes() const { return batchBytes_.load(std::memory_order_relaxed); }

  // Idle time of a mapping and the sweep period, from the next start on
  // (30 seconds and 1 second unless set; tests use shorter ones).
  void SetIdleTiming(std::chrono::nanoseconds idle, std::chrono::nanoseconds sweepPeriod);

 private:
  friend class UDPWorker;

  // The next target (advances a balance list, skipping targets found
  // down), parsed when the proxy was built; null when every balance target
  // is down (logged, folded).
  const RelayTarget* nextTarget();
  void noteDropped(UDPDrop why, int64_t n = 1) { Figures().NoteUDPDrop(why, n); }
  void noteEvicted() { evicted_.fetch_add(1, std::memory_order_relaxed); }
  void noteBatchBytes(int64_t n) { batchBytes_.fetch_add(n, std::memory_order_relaxed); }

  // Closes the workers on their loops and waits for them (both StopProxy
  // and a failed start); listenConnMutex_ held.
  void closeWorkers(std::vector<std::shared_ptr<UDPWorker>> workers);

  const bool Upm_;
  const bool ShortMode_;
  const bool proxyHeader_;  // PROXY v2 ahead of every datagram to the target
  std::atomic<int> udpPackageSize_;
  std::atomic<int64_t> idleTimeoutNanos_;
  std::atomic<int64_t> sweepPeriodNanos_;

  RelayTarget target_;                     // single target
  std::vector<RelayTarget> balanceTargets_;  // one per balance entry
  std::atomic<int64_t> evicted_{0};
  std::atomic<int64_t> batchBytes_{0};
  // Evictions, and clients turned away at the global limit: one line per
  // interval for all the proxy's workers.
  core::LogFold evictFold_;
  core::LogFold limitFold_;

  mutable core::Mutex listenConnMutex_;
  std::vector<std::shared_ptr<UDPWorker>> workers_ GUARDED_BY(listenConnMutex_);  // empty while stopped
  int boundPort_ GUARDED_BY(listenConnMutex_) = 0;
};

}  // namespace tarnwick::base
