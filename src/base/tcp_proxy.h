// TCPProxy: the relay for "tcp", "tcp4" and "tcp6". StartProxy/StopProxy and
// the getters may be called from any thread (StopProxy waits for the loops,
// except on a loop thread). listenConnMutex_ serialises start and stop;
// connMapMutex_ guards the list of live connections and is taken after
// listenConnMutex_ in StopProxy and alone elsewhere.
//
// The proxy listens with a group of sockets sharing the port (listen_group.h),
// each with an accept loop on a loop of its own; a connection is accepted,
// dialled and relayed on that loop (tcp_conn.h) and never crosses threads.
// A proxy listens with one socket of its group until its first connection,
// which opens the others: an idle proxy holds one socket and accept loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/address.h"
#include "base/proxy.h"
#include "base/target_lookup.h"
#include "core/log_fold.h"
#include "core/thread_annotations.h"

namespace tarnwick::base {

class TCPConn;
struct TCPProxyProtocol;
struct ClientPreface;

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
  // The counters plus what connections in the kernel fast path
  // (base/sockmap.h) have passed so far.
  int64_t GetTrafficIn() const override;
  int64_t GetTrafficOut() const override;

  // The port the listener is bound to (the kernel's choice for port 0);
  // 0 while stopped.
  int ListeningPort() const;
  // Listening sockets while listening.
  int ListenSocketCount() const;

  // PROXY protocol headers to send and to accept (proxy_header_reader.h);
  // set before the first start. Null: neither.
  void SetProxyProtocol(std::unique_ptr<TCPProxyProtocol> pp);
  const TCPProxyProtocol* ProxyProtocol() const { return proxyProtocol_.get(); }

  // A live connection's place in its proxy's list; guarded by connMapMutex_.
  struct ConnLink {
    ConnLink* prev = nullptr;
    ConnLink* next = nullptr;
    bool inList = false;
    bool stopQueued = false;  // StopProxy's hand-over is on its way
  };
  struct Listener;  // one listening socket and its accept loop

 private:
  friend class TCPConn;

  void admit(int fd, const sockaddr* peer, socklen_t peerLen, int loop);
  // Opens the rest of the listening group (on the loop of the first
  // connection). It only tries the lock: StopProxy holds it while it waits
  // for the loops, so a start or stop under way leaves it to a later
  // connection. A group that cannot be opened whole stays at one socket.
  void growGroup();
  void growGroupLocked() REQUIRES(listenConnMutex_);
  // The listener for socket `fd` on loop `loop`, which owns the socket.
  std::shared_ptr<Listener> listenOn(int fd, int loop);
  void startAccepting(const std::shared_ptr<Listener>& l);
  // The admission check and the limits for `remote`, the client's address
  // (the one a trusted front's header named, if any).
  void admitClient(int fd, const std::string& remote, int loop,
                   std::unique_ptr<ClientPreface> preface, const sockaddr* peer, socklen_t peerLen);
  void readProxyHeader(int fd, const std::string& front, int loop);
  // Called by a finished connection; false when StopProxy still has a
  // hand-over queued for it (the connection then frees itself there).
  bool unlink(ConnLink* c);

  // Targets parsed when the proxy is built.
  RelayTarget target_;
  std::vector<RelayTarget> balanceTargets_;

  // Repeated accept failures and refusals at the limits fold into one line
  // per interval.
  core::LogFold acceptFold_;
  core::LogFold limitFold_;

  std::unique_ptr<TCPProxyProtocol> proxyProtocol_;
  // Between a start and a stop; a header read that ends after the stop
  // turns its connection away.
  std::atomic<bool> accepting_{false};

  mutable core::Mutex listenConnMutex_;
  std::vector<std::shared_ptr<Listener>> listeners_ GUARDED_BY(listenConnMutex_);  // empty while stopped
  int boundPort_ GUARDED_BY(listenConnMutex_) = 0;
  // While listening with the first socket only: what the rest of the group
  // needs (false once it is open, or when the group is that one socket).
  std::atomic<bool> growPending_{false};
  int groupSize_ GUARDED_BY(listenConnMutex_) = 1;
  unsigned firstLoop_ GUARDED_BY(listenConnMutex_) = 0;
  ResolvedAddress resolved_ GUARDED_BY(listenConnMutex_);

  // Also guards the list fields of every ConnLink.
  core::Mutex connMapMutex_;
  std::condition_variable_any connsDrained_;
  ConnLink* conns_ GUARDED_BY(connMapMutex_) = nullptr;  // admitted, unfinished connections
  int64_t liveConns_ GUARDED_BY(connMapMutex_) = 0;      // admitted and not yet finished
};

}  // namespace tarnwick::base
