// A user's session against the real binary, driven with the curl command:
// log in, add a rule, relay through it, watch the live figures, delete it,
// restart the program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Runs curl and gives its standard output.
std::string Curl(const std::string& args) {
  const std::string cmd = "curl -s --max-time 10 " + args;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

json::object CurlJson(const std::string& args) {
  const std::string out = Curl(args);
  boost::system::error_code ec;
  auto v = json::parse(out, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not a JSON object: " << out;
    return {};
  }
  return v.as_object();
}

class AdminSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-admin-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = FreePort();
    conf_ = dir_ / "conf.json";
    std::ofstream(conf_) << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << port_
                         << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"s3cret&\"}}";
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", conf_.string()});
    ASSERT_TRUE(daemon_->WaitFor("AdminWeb listen on")) << daemon_->Stdout();
    for (int i = 0; i < 100 && Curl(base() + "/version").empty(); ++i) usleep(50'000);
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(dir_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string login() {
    auto r = CurlJson("-X POST -d '{\"Account\":\"admin\",\"Password\":\"s3cret&\"}' " + base() +
                      "/api/login");
    EXPECT_EQ(0, r["ret"].as_int64()) << json::serialize(r);
    return r.contains("token") ? std::string(r["token"].as_string()) : "";
  }

  fs::path dir_, conf_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(AdminSession, LoginAddRelayWatchDelete) {
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::string auth = "-H 'Authorization: " + token + "' ";

  // A target that echoes what it gets.
  int targetPort = 0;
  const int target = ListenLoopback(targetPort);
  std::thread echo([target] {
    const int c = accept(target, nullptr, nullptr);
    char buf[4096];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) write(c, buf, static_cast<size_t>(n));
    close(c);
  });

  const int listen = FreePort();
  const std::string body = "{\"Name\":\"e2e\",\"RelayType\":\"tcp\",\"ListenIP\":\"127.0.0.1\","
                           "\"ListenPorts\":\"" + std::to_string(listen) +
                           "\",\"TargetIP\":\"127.0.0.1\",\"TargetPorts\":\"" +
                           std::to_string(targetPort) + "\",\"Options\":{}}";
  auto added = CurlJson(auth + "-X POST -d '" + body + "' " + base() + "/api/rule");
  EXPECT_EQ(0, added["ret"].as_int64()) << json::serialize(added);
  EXPECT_EQ("添加规则并启用成功", added["msg"].as_string());
  EXPECT_EQ("", added["syncres"].as_string());

  // The hand-written clear-text password became a hash at that save.
  std::ifstream in(conf_);
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(std::string::npos, file.find("s3cret")) << file;
  EXPECT_NE(std::string::npos, file.find("\"AdminAccount\": \"admin\""));

  const int client = Connect(listen);
  ASSERT_GE(client, 0);
  const std::string payload(1000, 'x');
  ASSERT_EQ(1000, write(client, payload.data(), payload.size()));
  std::string got;
  char buf[4096];
  while (got.size() < payload.size()) {
    const ssize_t n = read(client, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(payload, got);

  // Live figures while the connection is still open.
  auto list = CurlJson(auth + base() + "/api/rulelist");
  ASSERT_EQ(0, list["ret"].as_int64());
  auto& rule = list["data"].as_array().at(0).as_object();
  const std::string key = std::string(rule["Mainconfigure"].as_string());
  EXPECT_EQ("tcp@127.0.0.1:" + std::to_string(listen) + "to127.0.0.1:" + std::to_string(targetPort),
            key);
  EXPECT_TRUE(rule["Enable"].as_bool());
  auto& proxy = rule["ProxyList"].as_array().at(0).as_object();
  EXPECT_EQ(1, proxy["CurrentConnections"].as_int64());
  EXPECT_EQ(1000, proxy["TrafficIn"].as_int64());
  EXPECT_EQ(1000, proxy["TrafficOut"].as_int64());
  close(client);
  echo.join();
  close(target);

  auto deleted = CurlJson(auth + "-X DELETE '" + base() + "/api/rule?rule=" + key + "'");
  EXPECT_EQ(0, deleted["ret"].as_int64()) << json::serialize(deleted);
  EXPECT_EQ(-1, Connect(listen));
  auto empty = CurlJson(auth + base() + "/api/rulelist");
  EXPECT_TRUE(empty["data"].is_null());

  // Logged out: the token no longer opens the API.
  CurlJson(auth + "-X PUT " + base() + "/api/logout");
  auto refused = CurlJson(auth + base() + "/api/rulelist");
  EXPECT_EQ(-1, refused["ret"].as_int64());
}

// A loop of wrong passwords from one address (as fast as curl starts) does
// not keep the administrator out from another, and the log names the
// guessing address.
TEST_F(AdminSession, AGuessingLoopFromOneAddressLeavesTheLoginToOthers) {
  const std::string wrong = "--interface 127.0.0.2 -X POST -d '{\"Account\":\"admin\",\"Password\":\"guess\"}' " +
                            base() + "/api/login";
  int examined = 0;
  for (int i = 0; i < 120; ++i) {
    auto r = CurlJson(wrong);
    ASSERT_EQ(1, r["ret"].as_int64()) << json::serialize(r);
    if (r["msg"] == "登录失败,账号或密码有误") ++examined;
  }
  EXPECT_LT(examined, 99);

  const std::string token = login();  // from 127.0.0.1
  ASSERT_FALSE(token.empty());
  auto logs = CurlJson("-H 'Authorization: " + token + "' " + base() + "/api/logs");
  int logged = 0;
  for (const auto& e : logs["logs"].as_array())
    if (std::string(e.at("log").as_string()).find("[127.0.0.2]后台登录失败,账号或密码有误") != std::string::npos) ++logged;
  EXPECT_EQ(examined, logged);
}

// Two logins both hold, and both outlive a restart of the daemon: the
// signing key and the sessions are kept beside the configuration, owner-only.
// A password change ends them all, and the refusal says why.
TEST_F(AdminSession, LoginsOutliveARestartUntilThePasswordChanges) {
  const std::string first = login();
  const std::string second = login();
  auto passes = [&](const std::string& token) {
    return Curl("-H 'Authorization: " + token + "' " + base() + "/api/test") == R"({"ret":0})";
  };
  EXPECT_TRUE(passes(first));
  EXPECT_TRUE(passes(second));

  daemon_.reset();  // killed: no orderly shutdown
  daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", conf_.string()});
  ASSERT_TRUE(daemon_->WaitFor("AdminWeb listen on")) << daemon_->Stdout();
  for (int i = 0; i < 100 && Curl(base() + "/version").empty(); ++i) usleep(50'000);
  EXPECT_TRUE(passes(first));
  EXPECT_TRUE(passes(second));
  struct stat st {};
  ASSERT_EQ(0, stat((conf_.string() + ".login").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  const std::string put = "-H 'Authorization: " + first + "' -X PUT -d '{\"AdminWebListenPort\": " +
                          std::to_string(port_) +
                          ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"n3w\", "
                          "\"ProxyCountLimit\": 128, \"GlobalMaxConnections\": 100}' " +
                          base() + "/api/baseconfigure";
  EXPECT_EQ(R"({"ret":0})", Curl(put));
  for (const auto& token : {first, second}) {
    const std::string reply = Curl("-i -H 'Authorization: " + token + "' " + base() + "/api/test");
    EXPECT_NE(std::string::npos, reply.find("X-Session-End: password")) << reply;
    EXPECT_NE(std::string::npos, reply.find(R"({"msg":"登录失效","ret":-1})")) << reply;
  }
}

TEST_F(AdminSession, RestartStartsANewProcessThatAnswers) {
  if (Emulator()) {
    GTEST_SKIP() << "under qemu-user the restart re-executes the binary without the emulator, "
                    "which the kernel cannot run without binfmt_misc";
  }
  const std::string token = login();
  const std::string auth = "-H 'Authorization: " + token + "' ";
  const pid_t oldPid = daemon_->pid();
  Curl(auth + base() + "/api/reboot_program");
  EXPECT_EQ(0, daemon_->WaitExit(std::chrono::seconds(10)));
  // The new process is not our child; it answers on the same port.
  bool answered = false;
  for (int i = 0; i < 200 && !answered; ++i) {
    answered = !Curl(base() + "/version").empty();
    if (!answered) usleep(50'000);
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(login().empty());
  // The new process is detached from us: end every tarnwick whose command
  // line names this test's configuration file.
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends while it is read makes the read fail (ESRCH),
    // which the stream reports by throwing: it is no longer ours to end.
    std::string line;
    try {
      std::ifstream cmd(e.path() / "cmdline");
      line.assign(std::istreambuf_iterator<char>(cmd), {});
    } catch (const std::exception&) {
      continue;
    }
    const pid_t pid = std::stoi(name);
    if (pid != oldPid && line.find(conf_.string()) != std::string::npos &&
        line.find("tarnwick") != std::string::npos) {
      ::kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace tarnwick::testing
