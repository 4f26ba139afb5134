// Raw bytes at the admin server: the real AdminServer with the real route
// table, request chain and embedded UI tree, started once in this process on
// loopback. Each input is written on a fresh connection, which is then
// half-closed, and the reply is read with a short deadline. Besides what the
// sanitizers catch, a reply must be HTTP/1.x and must never carry the stored
// password hashes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/password.h"
#include "config/store.h"
#include "core/log.h"
#include "core/web_logs.h"
#include "web/http.h"
#include "web/login.h"
#include "web/server.h"
#include "web/testing/login_state.h"

namespace {

namespace fs = std::filesystem;
namespace web = tarnwick::web;
namespace config = tarnwick::config;

struct Fixture {
  fs::path dir;
  std::unique_ptr<web::AdminServer> server;
  uint16_t port = 0;
  std::string adminHash, basicHash;

  Fixture() {
    tarnwick::core::SetLogToStdout(false);
    tarnwick::core::SetupLogPipeline();
    dir = fs::temp_directory_path() / ("tarnwick-httpfuzz-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // Saves (self-service whitelist entries) go to this file. The passwords
    // are stored hashed, as after the first save.
    adminHash = config::HashPassword("pw");
    basicHash = config::HashPassword("pass");
    std::ofstream(dir / "conf.json")
        << R"({"BaseConfigure": {"AdminWebListenPort": 16601, "AdminAccount": "admin",)"
        << R"( "AdminPassword": ")" << adminHash
        << R"("}, "WhiteListConfigure": {"BaseConfigure": {"URL": "door",)"
        << R"( "ActivelifeDuration": 1, "BasicAccount": "user", "BasicPassword": ")" << basicHash
        << R"("}}})";
    if (!config::Read((dir / "conf.json").string()).ok()) abort();
    if (config::GetBaseConfigure().AdminPassword != adminHash) abort();
    web::Router router;
    web::RegisterRoutes(router);
    web::ServerLimits limits;
    limits.headTimeout = std::chrono::milliseconds(300);
    limits.readTimeout = std::chrono::milliseconds(300);
    limits.writeTimeout = std::chrono::milliseconds(300);
    auto s = web::AdminServer::Listen("127.0.0.1:0", std::move(router), limits);
    if (!s.ok()) abort();
    server = std::move(*s);
    server->Start();
    port = server->Port();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string exchange(uint16_t port, const uint8_t* data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused or unroutable connect can be the machine's, not the server's
  // (local ports, the backlog): a few tries before the server counts as gone.
  int fd = -1;
  bool connected = false;
  for (int attempt = 0; attempt < 50 && !connected; ++attempt) {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closed with a reset below: half a thousand connections a second would
    // otherwise leave more in TIME_WAIT than there are local ports.
    const linger noWait{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &noWait, sizeof noWait);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!connected) {
      std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!connected) abort();  // the server is gone
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before the end
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  // Keep the login open to the fuzzer: the failure counter would switch it
  // off after 99 wrong guesses.
  web::ResetLoginStateForTest();
  const std::string reply = exchange(f.port, data, size);
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) abort();
  // A hash in the reply is a leak unless the input carried it (a redirect
  // names the path it was given).
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string* hash : {&f.adminHash, &f.basicHash}) {
    if (reply.find(*hash) != std::string::npos && input.find(*hash) == std::string_view::npos) abort();
  }
  return 0;
}
