// UDPProxy: the relay for "udp", "udp4" and "udp6". Each client gets a target
// socket of its own (a mapping), so replies find their way back; mappings
// expire after 30 seconds without traffic either way. Short mode (the option,
// or target port 53) opens a fresh target socket per datagram and relays only
// its first answer within 30 ms. Performance mode listens with one socket per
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

  // Receive buffer size per datagram; a longer datagram is cut to it. Set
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

  // Tests only: idle time of a mapping and the sweep period, from the next
  // start on (30 seconds and 1 second otherwise).
  void SetIdleTimingForTest(std::chrono::nanoseconds idle, std::chrono::nanoseconds sweepPeriod);

 private:
  friend class UDPWorker;

  // A target parsed once: literal IPs need no resolution per client.
  struct Target {
    std::optional<boost::asio::ip::udp::endpoint> endpoint;  // literal and usable
    std::string error;  // literal of the wrong family: the resolution error
  };
  Target parseTarget(const std::string& hostport) const;
  // The parsed form of the next target (advances a balance list) and its text.
  const Target& nextTarget(std::string& text);

  std::string listenError(const char* op, const boost::system::error_code& ec) const;

  const bool Upm_;
  const bool ShortMode_;
  std::atomic<int> udpPackageSize_;
  std::atomic<int64_t> idleTimeoutNanos_;
  std::atomic<int64_t> sweepPeriodNanos_;

  Target target_;                     // single target
  std::vector<Target> balanceTargets_;  // one per balance entry

  mutable std::mutex listenConnMutex_;  // guards workers_, boundPort_
  std::vector<std::shared_ptr<UDPWorker>> workers_;  // empty while stopped
  int boundPort_ = 0;
};

}  // namespace tarnwick::base
