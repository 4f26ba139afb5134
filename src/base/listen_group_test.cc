// Listening groups report why they could not open by errno, and a failed
// start picks its log line by that code, whatever the error's wording.
#include "base/listen_group.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptors.h"
#include "core/format.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

using tarnwick::testing::BindLoopback;
using tarnwick::testing::LocalPort;

// The log lines written since the mark, without their time prefix.
std::vector<std::string> linesSince(int64_t mark) {
  std::vector<std::string> out;
  for (const auto& e : core::WebLogsSince(mark)) {
    std::string s = e.Log.substr(20);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    out.push_back(s);
  }
  return out;
}

int64_t logMark() {
  core::SetLogToStdout(false);
  core::SetupLogPipeline();
  const auto all = core::WebLogsSince(0);
  return all.empty() ? 0 : all.back().Timestamp;
}

TEST(ListenGroup, APortHeldElsewhereFailsWithEADDRINUSE) {
  struct Case {
    const char* name;
    const char* network;
    int type;
    int count;  // a UDP group of several probes the port with a plain bind first
  };
  for (const Case& c : {Case{"tcp", "tcp4", SOCK_STREAM, 1}, Case{"udp alone", "udp4", SOCK_DGRAM, 1},
                        Case{"udp group", "udp4", SOCK_DGRAM, 2}}) {
    SCOPED_TRACE(c.name);
    const int held = BindLoopback(c.type, 0);
    ASSERT_GE(held, 0);
    if (c.type == SOCK_STREAM) ASSERT_EQ(0, ::listen(held, 1));
    const std::string address = core::Sprintf("127.0.0.1:%d", LocalPort(held));
    auto at = ResolveAddress(c.network, address, true);
    ASSERT_OK(at);
    auto g = OpenListenGroup(c.network, address, *at, c.count, c.type, nullptr);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(EADDRINUSE, g.error().Code());
    EXPECT_EQ(core::Sprintf("listen %s %s: bind: address already in use", c.network, address),
              g.error().Message());
    ::close(held);
  }
}

// The branch follows the code: the same failure in another wording logs the
// same line, and a wording alone (with no code behind it) steers nothing.
// A port in use takes the general line here (its own line is for a C library
// that words EADDRINUSE otherwise), in either wording.
TEST(ListenGroup, AStartFailurePicksItsLineByCodeNotByWording) {
  const char* stoppedForDescriptors = "文件描述符不足";
  struct Case {
    const char* name;
    core::Error error;
    std::string line;       // the start failure's line
    bool descriptorsNote;   // followed by the line that rules are left stopped
  };
  const std::string cannot = "Cannot start proxy[udp@127.0.0.1:53 ===> 10.0.0.1:53]:";
  const Case cases[] = {
      {"in use: the general line, whatever the wording",
       core::Error(EADDRINUSE, "listen udp 127.0.0.1:53: bind: address already in use"),
       cannot + "listen udp 127.0.0.1:53: bind: address already in use", false},
      {"another system's in-use wording",
       core::Error(EADDRINUSE, "listen udp 127.0.0.1:53: bind: Only one usage of each socket address"),
       cannot + "listen udp 127.0.0.1:53: bind: Only one usage of each socket address", false},
      {"out of descriptors",
       core::Error(EMFILE, "listen udp 127.0.0.1:53: socket: too many open files"),
       cannot + "listen udp 127.0.0.1:53: socket: too many open files", true},
      {"the system's file table full",
       core::Error(ENFILE, "listen udp 127.0.0.1:53: socket: too many open files in system"),
       cannot + "listen udp 127.0.0.1:53: socket: too many open files in system", true},
      {"the descriptor wording without the code",
       core::Error(0, "listen udp 127.0.0.1:53: resolve: too many open files"),
       cannot + "listen udp 127.0.0.1:53: resolve: too many open files", false},
      {"permission", core::Error(EACCES, "listen udp 127.0.0.1:53: bind: permission denied"),
       cannot + "listen udp 127.0.0.1:53: bind: permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoteStartedWithDescriptors();  // the descriptors line comes once per run of failures
    const int64_t mark = logMark();
    LogStartFailure("127.0.0.1:53", "udp@127.0.0.1:53 ===> 10.0.0.1:53", c.error);
    const auto lines = linesSince(mark);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(c.line, lines[0]);
    int notes = 0;
    for (const auto& l : lines) notes += l.find(stoppedForDescriptors) != std::string::npos;
    EXPECT_EQ(c.descriptorsNote ? 1 : 0, notes);
  }
  NoteStartedWithDescriptors();
}

}  // namespace
}  // namespace tarnwick::base
