// The binary as the Debian package and the run script use it: the first run
// that creates the configuration with a login (-initadmin), and the restart
// that leaves the new start to systemd (-restartexit).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <vector>

#include "daemon_process.h"
#include "default_configure_file.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// POST or GET with curl; the reply parsed as a JSON object (empty on failure).
json::object CurlJson(const std::string& args) {
  FILE* p = popen(("curl -s --max-time 10 " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  boost::system::error_code ec;
  auto v = json::parse(out, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-first-XXXXXX";
    dir_ = mkdtemp(tmpl);
    conf_ = dir_ / "tarnwick.json";
    pw_ = dir_ / "admin-password";
    port_ = FreePort();
  }
  void TearDown() override { fs::remove_all(dir_); }

  int initAdmin() {
    DaemonProcess d({"-c", conf_.string(), "-p", std::to_string(port_), "-initadmin", pw_.string()});
    const auto status = d.WaitExit();
    out_ = d.Stdout();
    return status.value_or(-1);
  }

  fs::path dir_, conf_, pw_;
  int port_ = 0;
  std::string out_;
};

TEST_F(FirstRun, CreatesTheFileWithALoginThatWorks) {
  ASSERT_EQ(0, initAdmin()) << out_;
  EXPECT_NE(std::string::npos, out_.find(pw_.string())) << "the log names the password file";

  const std::string password = ReadFile(pw_);
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-zA-Z]{20}\n"))) << password;
  EXPECT_EQ(0600u, Mode(pw_));
  EXPECT_EQ(0600u, Mode(conf_));

  // The default file but for the account and the password's hash.
  const std::string file = ReadFile(conf_);
  EXPECT_EQ(std::string::npos, file.find(password.substr(0, 20))) << "never stored in the clear";
  const std::regex hashLine("\t\t\"AdminPassword\": \"pbkdf2-sha256\\$[^\"]+\",\n");
  std::string expected = DefaultConfigureFile(port_);
  expected.replace(expected.find("\"AdminAccount\": \"\""), 18, "\"AdminAccount\": \"admin\"");
  EXPECT_EQ(expected, std::regex_replace(file, hashLine, "\t\t\"AdminPassword\": \"\",\n"));

  DaemonProcess daemon({"-c", conf_.string()});
  ASSERT_TRUE(daemon.WaitFor("AdminWeb listen on")) << daemon.Stdout();
  ASSERT_TRUE(CanConnect(port_));
  auto r = CurlJson("-X POST -d '{\"Account\":\"admin\",\"Password\":\"" + password.substr(0, 20) +
                    "\"}' http://127.0.0.1:" + std::to_string(port_) + "/api/login");
  EXPECT_EQ(0, r["ret"].as_int64()) << json::serialize(r);
  EXPECT_TRUE(r.contains("token"));
}

TEST_F(FirstRun, AnExistingFileIsLeftAlone) {
  ASSERT_EQ(0, initAdmin()) << out_;
  const std::string file = ReadFile(conf_), password = ReadFile(pw_);
  ASSERT_EQ(0, initAdmin()) << out_;
  EXPECT_EQ(file, ReadFile(conf_));
  EXPECT_EQ(password, ReadFile(pw_));

}

// The password file is made new: nothing that is already at its path (a
// file, a link to one) is written over, and nothing else is created.
TEST_F(FirstRun, APasswordFileThatIsThereIsNeverWrittenOver) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "keep\n";
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    const char* name;
    void (*make)(const fs::path& pw, const fs::path& target);
  };
  const Case cases[] = {
      {"file", [](const fs::path& pw, const fs::path&) { std::ofstream(pw) << "keep\n"; }},
      {"link to a file", [](const fs::path& pw, const fs::path& t) { fs::create_symlink(t, pw); }},
      {"dangling link", [](const fs::path& pw, const fs::path& t) {
         fs::create_symlink(t.string() + "-missing", pw);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pw_);
    c.make(pw_, target);
    EXPECT_EQ(1, initAdmin()) << out_;
    EXPECT_NE(std::string::npos, out_.find("保存初始密码到" + pw_.string() + "出错:")) << out_;
    EXPECT_FALSE(fs::exists(conf_));
    EXPECT_EQ("keep\n", ReadFile(target));
    EXPECT_EQ(0744u, Mode(target));
    EXPECT_FALSE(fs::exists(target.string() + "-missing"));
  }
}

// The password file must not be the configuration, however it is spelt:
// the one would be written over the other.
TEST_F(FirstRun, ThePasswordFileCannotBeTheConfiguration) {
  fs::create_directory(dir_ / "sub");
  fs::create_directory_symlink(dir_, dir_ / "link");
  for (const fs::path& pw : {conf_, dir_ / "sub" / ".." / "tarnwick.json", dir_ / "link" / "tarnwick.json"}) {
    SCOPED_TRACE(pw.string());
    pw_ = pw;
    EXPECT_EQ(2, initAdmin()) << out_;
    EXPECT_FALSE(fs::exists(conf_));
  }
}

// Several first runs at once (each with its own password file): one
// creates the configuration, and the password it reports is the one that
// logs in; the others say so, fail and leave no password file.
TEST_F(FirstRun, OfSeveralAtOnceExactlyOneCreatesTheLogin) {
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<DaemonProcess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<DaemonProcess>(std::vector<std::string>{
        "-c", conf_.string(), "-p", std::to_string(port_), "-initadmin",
        (dir_ / ("pw" + std::to_string(i))).string()}));
  }
  int created = -1;
  for (int i = 0; i < kRuns; ++i) {
    const auto status = runs[i]->WaitExit(std::chrono::seconds(30));
    const std::string& out = runs[i]->Stdout();
    const bool claims = out.find("已创建配置文件") != std::string::npos;
    SCOPED_TRACE(out);
    if (claims) {
      EXPECT_EQ(0, status);
      EXPECT_EQ(-1, created) << "a second run reports the login";
      created = i;
    } else {
      // Came too late (the file was there: 0) or lost the race (1).
      EXPECT_TRUE(status == 0 || status == 1) << status.value_or(-1);
      EXPECT_FALSE(fs::exists(dir_ / ("pw" + std::to_string(i))));
    }
  }
  ASSERT_NE(-1, created);
  std::vector<std::string> left;  // no temporary copy stays behind either
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"pw" + std::to_string(created), "tarnwick.json"}), left);
  const std::string password = ReadFile(dir_ / ("pw" + std::to_string(created)));
  ASSERT_EQ(21u, password.size());

  DaemonProcess daemon({"-c", conf_.string()});
  ASSERT_TRUE(daemon.WaitFor("AdminWeb listen on")) << daemon.Stdout();
  ASSERT_TRUE(CanConnect(port_));
  auto r = CurlJson("-X POST -d '{\"Account\":\"admin\",\"Password\":\"" + password.substr(0, 20) +
                    "\"}' http://127.0.0.1:" + std::to_string(port_) + "/api/login");
  EXPECT_EQ(0, r["ret"].as_int64()) << json::serialize(r);
}

TEST_F(FirstRun, APathThatCannotBeReadIsNeverReplaced) {
  // Something is there that does not read as a file (a folder here; another
  // owner's file for a non-root user): defaults must not take its place.
  fs::create_directory(conf_);
  EXPECT_EQ(1, initAdmin()) << out_;
  EXPECT_TRUE(fs::is_directory(conf_));
  EXPECT_FALSE(fs::exists(pw_));
}

TEST_F(FirstRun, AnUnwritablePasswordFileLeavesNoConfiguration) {
  pw_ = dir_ / "no-such-folder" / "admin-password";
  EXPECT_EQ(1, initAdmin()) << out_;
  EXPECT_FALSE(fs::exists(conf_)) << "a login nobody can read would lock the administrator out";
}

TEST(ServiceOptions, BadUsesAreUsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-initadmin", "/tmp/x"},  // no -c
           {"-restartexit", "256"},
           {"-restartexit", "-1"}}) {
    DaemonProcess d(args);
    EXPECT_EQ(2, d.WaitExit()) << args[0] << " " << args[1] << ": " << d.Stderr();
  }
}

// Operators and bug reports need the build at a glance, without starting
// anything: version from the build (never "unknown"), the commit beside it.
TEST(ServiceOptions, VersionPrintsTheBuildAndExits) {
  for (const char* flag : {"--version", "-version"}) {
    DaemonProcess d({flag});
    EXPECT_EQ(0, d.WaitExit()) << flag << ": " << d.Stderr();
    const std::string out = d.Stdout();
    EXPECT_EQ(0u, out.find("tarnwick ")) << out;
    EXPECT_EQ(std::string::npos, out.find("unknown (")) << out;
    EXPECT_NE(std::string::npos, out.find("(commit ")) << out;
    EXPECT_EQ(std::string::npos, d.Stderr().find("Usage")) << d.Stderr();
  }
}

// Under systemd (RestartForceExitStatus=75) the restart must not leave a new
// process behind: the unit's stop would kill it, or it would run outside the
// unit. The process ends with the status and the ports are free for the
// instance systemd starts.
TEST(ServiceOptions, RestartExitStatusEndsTheProcessAndStartsNothing) {
  char tmpl[] = "/tmp/tarnwick-rexit-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const int port = FreePort();
  const fs::path conf = dir / "conf.json";
  std::ofstream(conf) << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << port
                      << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\"}}";
  DaemonProcess d({"-c", conf.string(), "-restartexit", "75"});
  ASSERT_TRUE(d.WaitFor("AdminWeb listen on")) << d.Stdout();
  ASSERT_TRUE(CanConnect(port));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto login = CurlJson("-X POST -d '{\"Account\":\"admin\",\"Password\":\"pw\"}' " + base + "/api/login");
  ASSERT_TRUE(login.contains("token")) << json::serialize(login);
  CurlJson("-H 'Authorization: " + std::string(login["token"].as_string()) + "' " + base +
           "/api/reboot_program");
  EXPECT_EQ(75, d.WaitExit());
  EXPECT_FALSE(CanConnect(port, std::chrono::milliseconds(1500))) << "no second process answers";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::testing
