// End-to-end runs of the built daemon as a user starts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_process.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  char tmpl[] = "/tmp/tarnwick-e2e-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool CanConnect(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    usleep(50'000);
  }
  return false;
}

const char* kDefaultFile =
    "{\n"
    "\t\"BaseConfigure\": {\n"
    "\t\t\"AdminWebListenPort\": %d,\n"
    "\t\t\"ProxyCountLimit\": 128,\n"
    "\t\t\"AdminAccount\": \"\",\n"
    "\t\t\"AdminPassword\": \"\",\n"
    "\t\t\"AllowInternetaccess\": false,\n"
    "\t\t\"GlobalMaxConnections\": 10240\n"
    "\t},\n"
    "\t\"RelayRuleList\": null,\n"
    "\t\"WhiteListConfigure\": {\n"
    "\t\t\"BaseConfigure\": {\n"
    "\t\t\t\"URL\": \"\",\n"
    "\t\t\t\"ActivelifeDuration\": 36,\n"
    "\t\t\t\"BasicAccount\": \"\",\n"
    "\t\t\t\"BasicPassword\": \"\"\n"
    "\t\t},\n"
    "\t\t\"WhiteList\": null\n"
    "\t},\n"
    "\t\"BlackListConfigure\": {\n"
    "\t\t\"BlackList\": null\n"
    "\t},\n"
    "\t\"DDNSTaskList\": null\n"
    "}\n";

TEST(Startup, HelpListsOptionsAndExitsZero) {
  DaemonProcess d({"-h"});
  EXPECT_EQ(0, d.WaitExit());
  EXPECT_NE(std::string::npos, d.Stderr().find("http Admin Web listen port "));
  EXPECT_NE(std::string::npos, d.Stderr().find("signle  proxy max connections,default(128)"));
}

TEST(Startup, UnknownOptionIsAUsageError) {
  DaemonProcess d({"-nosuch"});
  EXPECT_EQ(2, d.WaitExit());
  EXPECT_NE(std::string::npos, d.Stderr().find("flag provided but not defined: -nosuch"));
  EXPECT_NE(std::string::npos, d.Stderr().find("udp package max size"));
}

TEST(Startup, MissingFileGetsTheDefaultsWrittenOwnerOnly) {
  const fs::path dir = TempDir();
  const int port = FreePort();
  const fs::path conf = dir / "conf.json";
  DaemonProcess d({"-c", conf.string(), "-p", std::to_string(port)});
  ASSERT_TRUE(d.WaitFor("AdminWeb listen on :" + std::to_string(port))) << d.Stdout();
  EXPECT_NE(std::string::npos, d.Stdout().find("读取配置文件出错:"));
  EXPECT_NE(std::string::npos, d.Stdout().find("载入默认配置以及命令行设定的参数"));
  EXPECT_NE(std::string::npos, d.Stdout().find("RunMode:"));
  char want[2048];
  std::snprintf(want, sizeof want, kDefaultFile, port);
  EXPECT_EQ(want, ReadFile(conf));
  struct stat st {};
  ASSERT_EQ(0, stat(conf.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_TRUE(CanConnect(port));
  d.Kill();
  fs::remove_all(dir);
}

TEST(Startup, NoOptionsRunsOnDefaultsAndWritesNothing) {
  if (CanConnect(16601, std::chrono::milliseconds(1))) GTEST_SKIP() << "port 16601 is taken here";
  const fs::path dir = TempDir();
  DaemonProcess d({}, dir.string());
  ASSERT_TRUE(d.WaitFor("AdminWeb listen on :16601")) << d.Stdout();
  EXPECT_NE(std::string::npos, d.Stdout().find("未指定配置文件路径"));
  EXPECT_NE(std::string::npos, d.Stdout().find("载入默认配置以及命令行设定的参数"));
  EXPECT_TRUE(CanConnect(16601));
  d.Kill();
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(Startup, UnparsableFileEndsWithStatusOne) {
  const fs::path dir = TempDir();
  const fs::path conf = dir / "conf.json";
  std::ofstream(conf) << "{\"BaseConfigure\": {\"AdminWebListenPort\": \"80\"}}";
  DaemonProcess d({"-c", conf.string()});
  EXPECT_EQ(1, d.WaitExit());
  EXPECT_NE(std::string::npos, d.Stdout().find("解析配置文件出错:"));
  fs::remove_all(dir);
}

TEST(Startup, OneMalformedRuleStringAddsNoCommandLineRule) {
  const fs::path dir = TempDir();
  const int port = FreePort();
  const int listen = FreePort();
  const fs::path conf = dir / "conf.json";
  DaemonProcess d({"-c", conf.string(), "-p", std::to_string(port),
                   "tcp@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:9", "tcp@a@b"});
  ASSERT_TRUE(d.WaitFor("config.GetRelayRulesFromCMD err:relay参数:tcp@a@b格式有误!000"))
      << d.Stdout();
  EXPECT_TRUE(CanConnect(port));
  EXPECT_FALSE(CanConnect(listen, std::chrono::milliseconds(300)));
  d.Kill();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
