// Backup and restore against the real binary: download the settings, change
// them through the admin API, upload the download again, and the change is
// gone while the backup's rule relays once more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "admin_http.h"
#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One round trip through the relay port, or "" when it failed.
std::string echoThrough(int port) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (send(fd, "ping", 4, MSG_NOSIGNAL) == 4) {
    char buf[16];
    while (got.size() < 4) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// Answers one read per connection with the same bytes, until destroyed.
class EchoServer {
 public:
  EchoServer() : fd_(ListenLoopback(port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        char buf[64];
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n > 0) send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(BackupRestore, ARestoredBackupUndoesAChangeAndItsRuleRelaysAgain) {
  char tmpl[] = "/tmp/tarnwick-backup-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  EchoServer echo;
  const int echoPort = echo.port();
  const auto ports = FreePorts(2);
  const int admin = ports[0], relay = ports[1];
  const std::string ruleKey = "tcp@127.0.0.1:" + std::to_string(relay) + "to127.0.0.1:" + std::to_string(echoPort);
  const fs::path conf = dir / "conf.json";
  std::ofstream(conf) << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << admin
                      << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\", \"ProxyCountLimit\": 50},"
                      << " \"RelayRuleList\": [{\"Name\": \"r\", \"Configurestr\": \"" << ruleKey
                      << "\", \"Enable\": true, \"Options\": {}}]}";
  {
    DaemonProcess d({"-c", conf.string()});
    const std::string token = Login(admin, "admin", "pw");
    ASSERT_FALSE(token.empty()) << d.Stdout();
    ASSERT_TRUE(WaitUntil([&] { return echoThrough(relay) == "ping"; }));

    const std::string backup = Http(admin, "GET", "/api/backup", "", token);  // no secrets
    ASSERT_NE(std::string::npos, backup.find("\"ProxyCountLimit\": 50")) << backup;
    ASSERT_NE(std::string::npos, backup.find("\"AdminPassword\": \"\"")) << backup;

    // The change to be undone: the rule deleted, a limit changed.
    auto r = JsonObject(Http(admin, "DELETE", "/api/rule?rule=" + ruleKey, "", token));
    ASSERT_EQ(0, r["ret"].as_int64()) << boost::json::serialize(r);
    r = JsonObject(Http(admin, "PUT", "/api/baseconfigure",
                        "{\"AdminWebListenPort\": " + std::to_string(admin) +
                            ", \"ProxyCountLimit\": 7, \"AdminAccount\": \"admin\", \"AdminPassword\": \"\","
                            " \"GlobalMaxConnections\": 10240}",
                        token));
    ASSERT_EQ(0, r["ret"].as_int64()) << boost::json::serialize(r);
    ASSERT_FALSE(TcpListening(relay));
    const std::string changedFile = readAll(conf);

    r = JsonObject(Http(admin, "POST", "/api/restore", backup, token));
    ASSERT_EQ(0, r["ret"].as_int64()) << boost::json::serialize(r);
    EXPECT_FALSE(r["relogin"].as_bool());  // the stored password was kept: the login stays

    EXPECT_EQ("ping", echoThrough(relay));
    r = JsonObject(Http(admin, "GET", "/api/baseconfigure", "", token));
    EXPECT_EQ(50, r["baseconfigure"].as_object()["ProxyCountLimit"].as_int64());
    const std::string file = readAll(conf);
    EXPECT_NE(std::string::npos, file.find("\"ProxyCountLimit\": 50"));
    EXPECT_NE(std::string::npos, file.find("pbkdf2-sha256$"));  // the stored password hash
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("conf.json.bak-")) {
        ++copies;
        EXPECT_EQ(changedFile, readAll(e.path()));
      }
    }
    EXPECT_EQ(1u, copies);
  }
  // The restored file is what the next start reads.
  {
    DaemonProcess d({"-c", conf.string()});
    ASSERT_FALSE(Login(admin, "admin", "pw").empty()) << d.Stdout();
    EXPECT_TRUE(WaitUntil([&] { return echoThrough(relay) == "ping"; }));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
