// The admin HTTP server: one I/O thread runs the listener and every
// connection (one coroutine each); route handlers run on a small worker pool
// so that a handler that blocks holds up neither other requests nor the
// relay. Listen, Port, Start and Stop may be called from any thread; Run
// blocks the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "web/http.h"
#include "web/static_files.h"

namespace tarnwick::web {

// What a server open to a LAN (or the internet) must bound.
struct ServerLimits {
  size_t headerBytes = 16 * 1024;              // request line and header fields
  uint64_t bodyBytes = 1024 * 1024;            // request body
  std::chrono::milliseconds readTimeout{30'000};  // waiting for and reading one request
  std::chrono::milliseconds writeTimeout{120'000};
  int handlerThreads = 4;
  int maxConnections = 256;  // further connections are closed at once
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

// Serves `router` on `listenAddress` until the process ends. When the
// listener cannot be opened, logs "ListenAndServe error:<why>", waits
// failureWait and ends the process with exit status 1.
void ServeAdminWeb(const std::string& listenAddress, Router router,
                   std::chrono::milliseconds failureWait);

}  // namespace tarnwick::web
