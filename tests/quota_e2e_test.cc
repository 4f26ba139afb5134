// Traffic quotas end to end: the daemon refuses new clients of a rule once
// its quota is used up, and the count outlives an orderly stop, a torn
// write of the state file and a kill -9.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_process.h"
#include "load_peers.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct ScratchDir {
  ScratchDir() {
    char tmpl[] = "/tmp/tarnwick-quota-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Sends text on a new relayed connection; true when all of it came back.
bool echoes(int port, const std::string& text) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  bool ok = send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  std::string got;
  char buf[256];
  while (ok && got.size() < text.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok && got == text;
}

TEST(QuotaDaemon, RefusesOnceUsedUpAndKeepsTheCountAcrossStopsAndKills) {
  ScratchDir dir;
  EchoTarget target;
  const int admin = FreePort();
  const int port = FreePort();
  const fs::path conf = dir.path / "conf.json";
  const fs::path state = dir.path / "conf.json.state";
  std::ofstream(conf) << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << admin
                      << "},\n\"RelayRuleList\": [{\"Name\": \"q\", \"Configurestr\": \"tcp@:" << port
                      << "to127.0.0.1:" << target.Port()
                      << "\", \"Enable\": true, \"Options\": {\"QuotaBytes\": 20, \"QuotaPeriod\": \"total\"}}]}";
  const std::string usedUp = "流量配额已用完(已用20字节,配额20字节),不再接受新连接";

  auto start = [&] {
    auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", conf.string()});
    EXPECT_TRUE(d->WaitFor("AdminWeb listen on")) << d->Stdout();
    EXPECT_TRUE(WaitUntil([&] { return TcpListening(port); }));
    return d;
  };

  auto daemon = start();
  EXPECT_TRUE(daemon->WaitFor("流量配额状态文件")) << daemon->Stdout();  // none yet: from zero
  ASSERT_TRUE(echoes(port, "0123456789"));  // 10 in, 10 out
  ASSERT_TRUE(daemon->WaitFor(usedUp)) << daemon->Stdout();
  EXPECT_FALSE(echoes(port, "x"));

  ::kill(daemon->pid(), SIGTERM);
  ASSERT_EQ(0, daemon->WaitExit());
  const std::string saved = readFile(state);
  EXPECT_NE(std::string::npos, saved.find("\"In\": 10")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\"Out\": 10")) << saved;
  struct stat st {};
  ASSERT_EQ(0, ::stat(state.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::string::npos, readFile(conf).find("\"In\""));  // the configuration is not rewritten

  // A write killed halfway leaves its temporary file; the state file stays whole.
  const fs::path torn = dir.path / ".conf.json.state.tmp-Zz0123";
  std::ofstream(torn) << saved.substr(0, saved.size() / 2);
  daemon = start();
  ASSERT_TRUE(daemon->WaitFor(usedUp)) << daemon->Stdout();
  EXPECT_FALSE(echoes(port, "x"));
  EXPECT_FALSE(fs::exists(torn));

  // kill -9: what the last write held is still there and whole.
  daemon->Kill();
  daemon.reset();
  daemon = start();
  ASSERT_TRUE(daemon->WaitFor(usedUp)) << daemon->Stdout();
  EXPECT_EQ(std::string::npos, daemon->Stdout().find("已损坏"));
  EXPECT_FALSE(echoes(port, "x"));
}

}  // namespace
}  // namespace tarnwick::testing
