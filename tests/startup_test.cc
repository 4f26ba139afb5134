// End-to-end runs of the built daemon as a user starts it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon_process.h"
#include "default_configure_file.h"
#include "loopback.h"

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
  EXPECT_EQ(DefaultConfigureFile(port), ReadFile(conf));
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

TEST(Startup, FilesThatCanNeverWorkEndAtOnceWithStatusOne) {
  struct Case {
    const char* name;
    std::string file;  // empty: no configuration file at all
    std::vector<std::string> args;
    const char* line;
  };
  const Case cases[] = {
      {"admin port in the file", R"({"BaseConfigure":{"AdminWebListenPort":70000}})", {},
       "后端管理监听端口[70000]超出范围"},
      {"admin port from -p", "", {"-p", "70000"}, "后端管理监听端口[70000]超出范围"},
      // The defaults for a missing file are not saved either.
      {"admin port from -p, file missing", "", {"-p", "70000", "-c", "@conf.json"},
       "后端管理监听端口[70000]超出范围"},
      {"account that is not UTF-8", "{\"BaseConfigure\":{\"AdminAccount\":\"adm\xffin\"}}", {},
       "解析配置文件出错:BaseConfigure.AdminAccount is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = TempDir();
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
      if (a.starts_with("@")) a = (dir / a.substr(1)).string();  // a path in the scratch folder
    }
    if (!c.file.empty()) {
      std::ofstream(dir / "conf.json") << c.file;
      args.insert(args.begin(), {"-c", (dir / "conf.json").string()});
    }
    DaemonProcess d(args, dir.string());
    // No minute-long wait before the exit: nothing would change meanwhile.
    EXPECT_EQ(1, d.WaitExit(std::chrono::seconds(5)));
    EXPECT_NE(std::string::npos, d.Stdout().find(c.line)) << d.Stdout();
    EXPECT_EQ(std::string::npos, d.Stdout().find("AdminWeb listen on")) << d.Stdout();
    if (!c.file.empty()) EXPECT_EQ(c.file, ReadFile(dir / "conf.json"));
    if (c.file.empty()) EXPECT_TRUE(fs::is_empty(dir)) << "a start that fails writes nothing";
    fs::remove_all(dir);
  }
}

// Rules, the login's hash and DNS tasks live in the file: one that is there
// but cannot be read must end the start, never be replaced by defaults.
TEST(Startup, AFileThatExistsButCannotBeReadEndsTheStartAndStays) {
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    bool folder;     // a folder in the file's place; else a file only root reads
    bool asNobody;   // the daemon runs as an unprivileged user
    const char* line;
  };
  const Case cases[] = {
      {"folder in its place", true, false, "is a directory"},
      {"another owner's file, mode 0600", false, true, "permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && ::geteuid() != 0) {
      // Only root can hand the daemon to another user here.
      GTEST_LOG_(INFO) << "skipped: " << c.name << " needs root to run the daemon as nobody";
      continue;
    }
    const fs::path dir = TempDir();
    // Open to the unprivileged daemon: it could replace the file if it would.
    fs::permissions(dir, fs::perms::all);
    const fs::path conf = dir / "conf.json";
    const std::string kept = R"({"BaseConfigure":{"AdminAccount":"admin"}})";
    if (c.folder) {
      fs::create_directory(conf);
    } else {
      std::ofstream(conf) << kept;
      fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    }
    const int port = FreePort();
    // The build tree may sit where nobody cannot reach it (a checkout under
    // /root): the unprivileged daemon runs from a copy of the binary.
    const char* built = std::getenv("TARNWICK_BINARY");
    const std::string builtPath = built ? built : "";
    fs::path binDir;
    if (c.asNobody) {
      binDir = TempDir();
      fs::permissions(binDir, fs::perms::all);
      fs::copy_file(BinaryPath(), binDir / "tarnwick");
      fs::permissions(binDir / "tarnwick", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
      ::setenv("TARNWICK_BINARY", (binDir / "tarnwick").c_str(), 1);
    }
    DaemonProcess d({"-c", conf.string(), "-p", std::to_string(port)}, dir.string(), [&] {
      if (c.asNobody && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) _exit(126);
    });
    if (c.asNobody) {
      if (built) ::setenv("TARNWICK_BINARY", builtPath.c_str(), 1); else ::unsetenv("TARNWICK_BINARY");
    }
    EXPECT_EQ(1, d.WaitExit(std::chrono::seconds(5))) << d.Stdout();
    if (!binDir.empty()) fs::remove_all(binDir);
    // The line names the path and the reason.
    EXPECT_NE(std::string::npos, d.Stdout().find("读取配置文件出错:")) << d.Stdout();
    EXPECT_NE(std::string::npos, d.Stdout().find(conf.string() + ": " + c.line)) << d.Stdout();
    EXPECT_EQ(std::string::npos, d.Stdout().find("载入默认配置以及命令行设定的参数")) << d.Stdout();
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(conf));
    } else {
      EXPECT_EQ(kept, ReadFile(conf));
    }
    EXPECT_EQ((std::vector<fs::path>{conf}), std::vector<fs::path>(fs::directory_iterator(dir), {}));
    fs::remove_all(dir);
  }
}

// Far below what the relay's loops and the admin server's reserve need: the
// admin server comes up, the rule stays stopped and the log says why; the
// process does not abort.
TEST(Startup, ALowDescriptorLimitKeepsTheAdminServerUp) {
  for (const rlim_t limit : {rlim_t{32}, rlim_t{64}}) {
    SCOPED_TRACE(limit);
    const fs::path dir = TempDir();
    const int port = FreePort();
    const int listen = FreePort();
    DaemonProcess d({"-c", (dir / "conf.json").string(), "-p", std::to_string(port),
                     "tcp@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:9"},
                    "", [limit] {
                      const rlimit l{limit, limit};
                      ::setrlimit(RLIMIT_NOFILE, &l);
                    });
    ASSERT_TRUE(d.WaitFor("部分规则未能启动")) << d.Stdout() << d.Stderr();
    EXPECT_TRUE(CanConnect(port));
    EXPECT_FALSE(CanConnect(listen, std::chrono::milliseconds(300)));
    EXPECT_FALSE(d.WaitExit(std::chrono::milliseconds(500)).has_value()) << d.Stdout() << d.Stderr();
    EXPECT_EQ(std::string::npos, d.Stderr().find("terminate")) << d.Stderr();
    d.Kill();
    fs::remove_all(dir);
  }
}

TEST(Startup, AByteOrderMarkBeforeTheFileIsSkipped) {
  const fs::path dir = TempDir();
  const int port = FreePort();
  const fs::path conf = dir / "conf.json";
  std::ofstream(conf) << "\xEF\xBB\xBF{\"BaseConfigure\":{\"AdminWebListenPort\":" << port << "}}";
  DaemonProcess d({"-c", conf.string()});
  // The port named in the file is in use: the file was read, mark and all.
  ASSERT_TRUE(d.WaitFor("AdminWeb listen on :" + std::to_string(port))) << d.Stdout();
  EXPECT_EQ(std::string::npos, d.Stdout().find("解析配置文件出错")) << d.Stdout();
  d.Kill();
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
