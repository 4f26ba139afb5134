#include "config/ddns_run_request.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnwick::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(DDNSRunRequest, TheLoopServesRequestsInOrderAndAnUnservedOneStaysQueued) {
  // Nobody serves: the request says it is queued, and it is.
  const core::Status waited = RequestDDNSTaskRun("late", milliseconds(50));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(kErrDDNSRunQueued, waited.error().Code());
  auto late = WaitForDDNSRunRequest(steady_clock::now());
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ("late", late->Key);
  DDNSRunRequestDone(late->Ticket, core::Ok());  // its asker is gone: dropped
  EXPECT_FALSE(WaitForDDNSRunRequest(steady_clock::now() + milliseconds(20)).has_value());

  // A loop thread answers each asker with its own outcome, oldest first.
  std::vector<std::string> served;
  std::thread loop([&] {
    while (served.size() < 2) {
      auto r = WaitForDDNSRunRequest(steady_clock::now() + std::chrono::seconds(10));
      if (!r) return;
      served.push_back(r->Key);
      DDNSRunRequestDone(r->Ticket, r->Key == "bad" ? core::Status(core::Error(ENOENT, "gone")) : core::Ok());
    }
  });
  EXPECT_TRUE(RequestDDNSTaskRun("good", std::chrono::seconds(10)).ok());
  const core::Status bad = RequestDDNSTaskRun("bad", std::chrono::seconds(10));
  loop.join();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ENOENT, bad.error().Code());
  EXPECT_EQ((std::vector<std::string>{"good", "bad"}), served);
}

}  // namespace
}  // namespace tarnwick::config
