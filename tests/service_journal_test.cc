// The daemon as a systemd service runs it: its standard output is the
// journal's stream, and an admin port that another program holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "admin_http.h"
#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  char tmpl[] = "/tmp/tarnwick-journal-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// In the child: JOURNAL_STREAM as systemd sets it, naming the stream that
// standard output is (or, with `stale`, another one, as a child whose output
// was redirected inherits it).
void SetJournalStream(bool stale) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) _exit(125);
  char v[64];
  std::snprintf(v, sizeof v, "%ju:%ju", static_cast<uintmax_t>(st.st_dev),
                static_cast<uintmax_t>(st.st_ino) + (stale ? 1 : 0));
  ::setenv("JOURNAL_STREAM", v, 1);
}

bool HasLineStartingWith(const std::string& out, const std::string& start) {
  size_t at = 0;
  while (at < out.size()) {
    if (out.compare(at, start.size(), start) == 0) return true;
    at = out.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return false;
}

TEST(Journal, LinesCarryTheirLevelAndNoTimeOnlyWhenStdoutIsTheJournal) {
  struct Case {
    const char* name;
    bool journal;
    bool stale;
  };
  const Case cases[] = {{"journal stream", true, false},
                        {"stream inherited but redirected", true, true},
                        {"terminal or file", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = TempDir();
    const bool journal = c.journal && !c.stale;
    {
      const fs::path conf = dir / "conf.json";
      fs::create_directory(conf);  // exists but cannot be read: an error, exit 1
      DaemonProcess d({"-c", conf.string()}, dir.string(), [&] {
        if (c.journal) SetJournalStream(c.stale);
      });
      EXPECT_EQ(1, d.WaitExit(std::chrono::seconds(5))) << d.Stdout();
      // The failure at error level, so `journalctl -p err` finds it.
      EXPECT_EQ(journal, HasLineStartingWith(d.Stdout(), "<3>读取配置文件出错:")) << d.Stdout();
      EXPECT_EQ(!journal, d.Stdout().find("<3>") == std::string::npos) << d.Stdout();
    }
    {
      // Info lines as they are, without the time the journal keeps itself.
      const int port = FreePort();
      DaemonProcess d({"-p", std::to_string(port)}, dir.string(), [&] {
        if (c.journal) SetJournalStream(c.stale);
      });
      ASSERT_TRUE(d.WaitFor("AdminWeb listen on")) << d.Stdout();
      EXPECT_EQ(journal, HasLineStartingWith(d.Stdout(), "AdminWeb listen on :" + std::to_string(port)))
          << d.Stdout();
      EXPECT_EQ(!journal, d.Stdout().rfind("20", 0) == 0) << d.Stdout();  // "2027/01/02 ..."
    }
    fs::remove_all(dir);
  }
}

// Under -adminretry a taken admin port costs the admin page only: the
// relays go on, the failure is said once (at error level), and the page
// comes back once the port is free, without a restart.
TEST(AdminRetry, ATakenAdminPortIsRetriedWhileTheRelayGoesOn) {
  int echoPort = FreePort();
  const int echo = ListenLoopback(echoPort);
  ASSERT_GE(echo, 0);
  const int adminPort = FreePort();
  const int relayPort = FreePort();
  // Another program on the admin port, on every address as the daemon wants it.
  const int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0, on = 1;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(static_cast<uint16_t>(adminPort));
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any));
  ASSERT_EQ(0, listen(holder, 1));

  const fs::path dir = TempDir();
  DaemonProcess d({"-adminretry", "-p", std::to_string(adminPort),
                   "tcp@:" + std::to_string(relayPort) + "to127.0.0.1:" + std::to_string(echoPort)},
                  dir.string());
  ASSERT_TRUE(d.WaitFor("管理端口:" + std::to_string(adminPort) + "无法监听,转发照常进行")) << d.Stdout();
  ASSERT_TRUE(WaitUntil([&] { return TcpListening(relayPort); })) << d.Stdout();
  EXPECT_FALSE(d.WaitExit(std::chrono::milliseconds(200)).has_value()) << "the process must go on";

  close(holder);
  // The first retry comes 5 s after the failure.
  ASSERT_TRUE(d.WaitFor("AdminWeb listen on :" + std::to_string(adminPort) + " (第1次重试后)",
                        std::chrono::seconds(20)))
      << d.Stdout();
  EXPECT_NE(std::string::npos, Http(adminPort, "GET", "/version", "").find("\"version\""));
  EXPECT_TRUE(TcpListening(relayPort));
  close(echo);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
