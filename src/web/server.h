// The admin HTTP server: one I/O thread runs the listener and every
// connection (one coroutine each); route handlers run on a pool that grows on
// demand (HandlerPool), so a handler that blocks holds up neither other
// requests nor the relay. A peer outside the local networks is refused at
// accept, before anything is read, unless internet access is allowed. Listen, Port, Start and Stop may be called from any thread; Run
// blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/http.h"
#include "web/static_files.h"

namespace tarnwick::web {

// What a server open to a LAN (or the internet) must bound.
struct ServerLimits {
  size_t headerBytes = 16 * 1024;   // request line and header fields
  uint64_t bodyBytes = 1024 * 1024;  // request body; on the wire chunk framing
                                     // may add at most headerBytes more
  // A whole request head, from its first byte (a new connection's first
  // head: from the accept), so trickling sockets cannot hold a place.
  std::chrono::milliseconds headTimeout{10'000};
  // A keep-alive connection waiting for its next request; a request body.
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{120'000};
  int handlerThreads = 64;  // the handler pool grows on demand up to this
  // Connections in all and from one source (PeerKey). At the total a new
  // connection takes the place of an idle one; without one it is closed.
  int maxConnections = 256;
  int maxConnectionsPerSource = 32;
  // Tests: the address a peer appears with (given its real one), so that a
  // loopback client can pose as a non-local one.
  std::function<std::string(const std::string&)> testPeerAddress;
};

class AdminServer {
 public:
  // Opens the listener on address: ":port" for every local IPv4 and IPv6
  // address (IPv4 alone when the host has no IPv6), or "host:port",
  // "[v6]:port". Port 0 picks a free port. The error reads
  // "listen tcp <address>: <why>".
  static core::Result<std::unique_ptr<AdminServer>> Listen(const std::string& address,
                                                           Router router,
                                                           ServerLimits limits = {},
                                                           const FileTree* files = nullptr);
  ~AdminServer();  // stops and joins
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  uint16_t Port() const;
  // Serves on the calling thread until Stop.
  void Run();
  // Serves on a thread of its own.
  void Start();
  void Stop();

  struct Impl;

 private:
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Serves `router` on `listenAddress` for the life of the process. Returns
// only when the listener cannot be opened (that error) or the server's loop
// ends ("server stopped"); the caller decides what the process does then.
core::Status ServeAdminWeb(const std::string& listenAddress, Router router,
                          const std::function<void()>& listening = {});

}  // namespace tarnwick::web
