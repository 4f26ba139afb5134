// Shared pieces of the API handler tests: a fresh configuration store (with
// or without a configuration file in a scratch folder), an empty rule list,
// the in-memory log wired up, and small loopback socket helpers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/store.h"
#include "core/jsonrec.h"
#include "core/log.h"
#include "core/web_logs.h"
#include "rule/rule_list.h"
#include "web/http.h"

namespace tarnwick::web::testing_api {

// The reply body as JSON (null when it is not JSON).
inline boost::json::value BodyJson(const Reply& r) {
  auto v = core::jsonrec::Parse(r.body);
  return v.ok() ? *v : boost::json::value(nullptr);
}

inline std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : std::string("<not a string>");
}

inline Reply Call(const Handler& h, const std::string& method, const std::string& target,
                  const std::string& body = "", HeaderList headers = {},
                  const std::string& remoteIP = "127.0.0.1") {
  const Request req = Request::Make(method, target, body, std::move(headers), remoteIP);
  return h(req);
}

// A socket bound to 127.0.0.1:port, or -1.
inline int BindLoopback(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// n distinct TCP ports that are free on 127.0.0.1 right now.
inline std::vector<int> FreePorts(size_t n) {
  std::vector<int> fds, ports;
  while (ports.size() < n) {
    const int fd = BindLoopback(SOCK_STREAM, 0);
    fds.push_back(fd);
    ports.push_back(LocalPort(fd));
  }
  for (int fd : fds) ::close(fd);
  return ports;
}

inline bool TcpListening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    core::WebLogsResetForTest();
    rule::ResetGlobalRuleListForTest();
    config::ResetStoreForTest();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "webapi_" + std::to_string(getpid()) + "_" +
                       std::string(info->test_suite_name()) + "_" + info->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';
    }
    dir_ = std::filesystem::path(::testing::TempDir()) / name;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "tarnwick.json").string();
  }

  void TearDown() override {
    rule::ResetGlobalRuleListForTest();
    config::ResetStoreForTest();
    std::filesystem::remove_all(dir_);
  }

  // Defaults saved to a new file: saving works.
  void UseDefaultsWithFile() {
    ASSERT_FALSE(config::Read(path_).ok());
    config::LoadDefault(-1, 16601, -1);
    ASSERT_TRUE(config::Save().ok());
  }

  // No file named: every save fails, changes still apply in memory.
  static void UseDefaultsWithoutFile() {
    ASSERT_FALSE(config::Read("").ok());
    config::LoadDefault(-1, 16601, -1);
  }

  std::string FileText() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Log lines (without their time) written since the test began.
  static std::vector<std::string> LogMessages() {
    std::vector<std::string> out;
    for (const auto& e : core::WebLogsSince(0)) out.push_back(e.Log.size() > 20 ? e.Log.substr(20) : e.Log);
    return out;
  }

  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace tarnwick::web::testing_api
