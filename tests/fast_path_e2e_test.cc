// The TCP relay's kernel fast path through the real binary: the setting in
// the configuration file, the start-up line, the listing's live figures and
// the settings API. Skipped where the kernel or the privileges lack BPF.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "admin_http.h"
#include "daemon_process.h"
#include "loopback.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class FastPathDaemon : public ::testing::Test {
 protected:
  // `setting`: the value of "TCPKernelFastPath" in the file, or "" for none.
  void start(const std::string& setting) {
    char tmpl[] = "/tmp/tarnwick-fastpath-XXXXXX";
    dir_ = mkdtemp(tmpl);
    admin_ = FreePort();
    target_ = ListenLoopback(targetPort_);
    listen_ = FreePort();
    std::ofstream(dir_ / "conf.json")
        << "{\"BaseConfigure\": {\"AdminWebListenPort\": " << admin_
        << ", \"AdminAccount\": \"admin\", \"AdminPassword\": \"pw\""
        << (setting.empty() ? "" : ", \"TCPKernelFastPath\": " + setting)
        << "}, \"RelayRuleList\": [{\"Name\": \"r\", \"Configurestr\": \"tcp4@127.0.0.1:" << listen_
        << "to127.0.0.1:" << targetPort_ << "\", \"Enable\": true}]}";
    daemon_ = std::make_unique<DaemonProcess>(std::vector<std::string>{"-c", (dir_ / "conf.json").string()});
    ASSERT_TRUE(daemon_->WaitFor("AdminWeb listen on")) << daemon_->Stdout();
    token_ = Login(admin_, "admin", "pw");
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    daemon_.reset();
    if (target_ >= 0) close(target_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  boost::json::object proxyRow() {
    auto r = JsonObject(Http(admin_, "GET", "/api/rulelist", "", token_));
    return r["data"].as_array().at(0).as_object()["ProxyList"].as_array().at(0).as_object();
  }

  fs::path dir_;
  int admin_ = 0, listen_ = 0, targetPort_ = 0, target_ = -1;
  std::string token_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Off unless the file turns it on.
TEST_F(FastPathDaemon, AFileWithoutTheSettingSplices) {
  start("");
  EXPECT_TRUE(daemon_->WaitFor("TCP relay: splice in the relay loops (kernel fast path turned off)"))
      << daemon_->Stdout();
  EXPECT_EQ(std::string::npos, daemon_->Stdout().find("TCP relay: kernel fast path"));
}

// On: one line says so, bytes pass both ways, and the listing counts them
// while the connection is open and after it ended.
TEST_F(FastPathDaemon, TurnedOnItRelaysAndTheListingCountsLive) {
  start("true");
  ASSERT_TRUE(daemon_->WaitFor("TCP relay: ")) << daemon_->Stdout();
  if (daemon_->Stdout().find("TCP relay: kernel fast path (BPF sockmap)") == std::string::npos) {
    GTEST_SKIP() << "no kernel fast path here: " << daemon_->Stdout();
  }
  ASSERT_TRUE(daemon_->WaitFor("[proxy][start]")) << daemon_->Stdout();
  const int client = Connect(listen_);
  ASSERT_GE(client, 0);
  const int server = accept(target_, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string up(100000, 'u'), down(7000, 'd');
  std::thread writer([&] { EXPECT_EQ(static_cast<ssize_t>(up.size()), write(client, up.data(), up.size())); });
  EXPECT_EQ(static_cast<ssize_t>(down.size()), write(server, down.data(), down.size()));
  auto readN = [](int fd, size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
      const ssize_t m = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (m <= 0) break;
      got.append(buf, static_cast<size_t>(m));
    }
    return got;
  };
  EXPECT_TRUE(readN(server, up.size()) == up);
  EXPECT_TRUE(readN(client, down.size()) == down);
  writer.join();
  auto row = proxyRow();
  EXPECT_EQ(1, row["CurrentConnections"].as_int64());
  EXPECT_EQ(100000, row["TrafficIn"].as_int64());
  EXPECT_EQ(7000, row["TrafficOut"].as_int64());
  close(client);
  EXPECT_EQ("", readN(server, 1));  // the client's close reached the target
  close(server);
  ASSERT_TRUE(WaitUntil([&] { return ListedConnections(admin_, token_) == 0; }));
  row = proxyRow();
  EXPECT_EQ(100000, row["TrafficIn"].as_int64());
  EXPECT_EQ(7000, row["TrafficOut"].as_int64());

  // The settings API shows it and keeps it when a caller leaves it out.
  auto base = JsonObject(Http(admin_, "GET", "/api/baseconfigure", "", token_));
  auto& b = base["baseconfigure"].as_object();
  EXPECT_TRUE(b["TCPKernelFastPath"].as_bool());
  b.erase("TCPKernelFastPath");
  b["AdminPassword"] = "";
  auto put = JsonObject(Http(admin_, "PUT", "/api/baseconfigure", boost::json::serialize(b), token_));
  EXPECT_EQ(0, put["ret"].as_int64()) << boost::json::serialize(put);
  std::ifstream in(dir_ / "conf.json");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(std::string::npos, file.find("\"TCPKernelFastPath\": true")) << file;
}

}  // namespace
}  // namespace tarnwick::testing
