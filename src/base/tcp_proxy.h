// TCPProxy: the relay for "tcp", "tcp4" and "tcp6". StartProxy/StopProxy and
// the getters may be called from any thread except the relay's loop threads
// (StopProxy waits for the loops). listenConnMutex_ serialises start and
// stop; connMapMutex_ guards the table of live connections and is taken
// after listenConnMutex_ in StopProxy and alone elsewhere.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/proxy.h"

namespace tarnwick::base {

class TCPProxy final : public TCPUDPProxyCommonConf,
                       public std::enable_shared_from_this<TCPProxy> {
 public:
  TCPProxy(std::string proxyType, std::string listenIP, std::string targetIP,
           TargetList balanceTargetAddressList, int listenPort, int targetPort,
           std::string safeMode);
  ~TCPProxy() override;

  void StartProxy() override;
  void StopProxy() override;
  std::string GetStatus() const override;

  // The port the listener is bound to (the kernel's choice for port 0);
  // 0 while stopped.
  int ListeningPort() const;

  class Conn;       // one relayed client (tcp_proxy.cc)
  struct Listener;  // the listening socket and its accept loop

 private:
  void admit(int fd, const sockaddr* peer, socklen_t peerLen, int loop);
  // Called by a finished connection; false when StopProxy still has a
  // hand-over queued for it (the connection then frees itself there).
  bool unlink(Conn* c);

  std::string listenError(const char* op, int err) const;
  // Up to `count` sockets of one SO_REUSEPORT group; empty (and `error`
  // set) when the port cannot be had.
  std::vector<int> openListeners(int count, std::string& error);

  // Parsed targets (entries that are not literal IPs stay empty and are
  // resolved per connection).
  std::string targetAddressText_;  // the single target as text
  std::optional<boost::asio::ip::tcp::endpoint> targetEndpoint_;
  std::vector<std::optional<boost::asio::ip::tcp::endpoint>> balanceEndpoints_;

  mutable std::mutex listenConnMutex_;  // guards listeners_, boundPort_
  std::vector<std::shared_ptr<Listener>> listeners_;  // empty while stopped
  int boundPort_ = 0;

  std::mutex connMapMutex_;  // guards conns_, liveConns_
  std::condition_variable connsDrained_;
  Conn* conns_ = nullptr;  // intrusive list of admitted, unfinished connections
  int64_t liveConns_ = 0;  // admitted and not yet finished
};

// Tests: caps the pipes the relay may use (0 forces the pooled-buffer copy);
// a negative value restores the default cap.
void SetPipeLimitForTest(int n);

}  // namespace tarnwick::base
