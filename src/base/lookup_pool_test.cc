#include "base/lookup_pool.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/web_logs.h"
#include "loopback.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using tarnwick::testing::WaitUntil;

// A resolver for a pool of the test's own: "ok.test" answers 127.0.0.1,
// every other name fails; while the gate is shut, names that begin with
// "held" wait. Calls are recorded.
struct Names {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> asked;
};
Names names;

boost::system::error_code lookup(const std::string& host, std::vector<net::ip::address>& found) {
  std::unique_lock lock(names.mu);
  names.asked.push_back(host);
  if (host.starts_with("held")) names.opened.wait(lock, [] { return names.open; });
  if (host == "ok.test" || host == "held-ok.test") {
    found.push_back(net::ip::address_v4::loopback());
    return {};
  }
  return net::error::host_not_found;
}

// Calls for host, or for all names.
int asked(const std::string& host = "") {
  std::lock_guard lock(names.mu);
  return static_cast<int>(std::count_if(names.asked.begin(), names.asked.end(),
                                        [&](const std::string& h) { return host.empty() || h == host; }));
}

// A loop of the test's own for the completions, and the gate.
class LookupPoolTest : public ::testing::Test {
 protected:
  LookupPoolTest() : loop_(std::move(RelayLoop::Make().value())), thread_([this] { loop_->Run(); }) {
    core::SetLogToStdout(false);
    core::SetupLogPipeline();
    std::lock_guard lock(names.mu);
    names.open = false;
    names.asked.clear();
  }
  ~LookupPoolTest() override {
    openGate();
    loop_->Stop();
    thread_.join();
  }

  void openGate() {
    std::lock_guard lock(names.mu);
    names.open = true;
    names.opened.notify_all();
  }

  // Asks and hands back the future answer, checked to arrive on the loop.
  std::future<LookupResult> ask(LookupPool& pool, const std::string& host, uint64_t* ticket = nullptr) {
    auto promise = std::make_shared<std::promise<LookupResult>>();
    auto answer = promise->get_future();
    const auto loopThread = thread_.get_id();
    const uint64_t t = pool.Ask(*loop_, host, [promise, loopThread](LookupResult r) {
      EXPECT_EQ(loopThread, std::this_thread::get_id());
      promise->set_value(std::move(r));
    });
    if (ticket) *ticket = t;
    return answer;
  }

  static std::string text(std::future<LookupResult>& f) {
    if (f.wait_for(10s) != std::future_status::ready) return "(no answer)";
    LookupResult r = f.get();
    if (!r.ok()) return r.error().Message();
    return r->front().to_string();
  }

  std::unique_ptr<RelayLoop> loop_;
  std::thread thread_;
};

LookupPool::Limits limits(int threads, size_t waiting, std::chrono::nanoseconds hold) {
  LookupPool::Limits l;
  l.threads = threads;
  l.waitingNames = waiting;
  l.failureHold = hold;
  return l;
}

TEST_F(LookupPoolTest, ThreadsStartWhenNeededUpToTheBoundAndEndWhenIdle) {
  LookupPool::Limits l = limits(3, 64, 0s);
  l.idleExit = 200ms;
  LookupPool pool(&lookup, l);
  EXPECT_EQ(0, pool.Threads());
  const std::vector<std::string> hosts = {"held-1", "held-2", "held-3", "held-4", "held-5"};
  std::vector<std::future<LookupResult>> answers;
  for (const auto& h : hosts) answers.push_back(ask(pool, h));
  ASSERT_TRUE(WaitUntil([] { return asked() == 3; }));
  EXPECT_EQ(3, pool.Threads());
  openGate();
  for (size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ("lookup " + hosts[i] + ": no such host", text(answers[i]));
  EXPECT_TRUE(WaitUntil([&] { return pool.Threads() == 0; }));
}

TEST_F(LookupPoolTest, AskersOfOneNameShareItsLookupAndANameNobodyWaitsForIsSkipped) {
  LookupPool pool(&lookup, limits(1, 64, 0s));
  auto first = ask(pool, "held-ok.test");  // keeps the only thread busy
  ASSERT_TRUE(WaitUntil([] { return asked("held-ok.test") == 1; }));
  auto shared = ask(pool, "held-ok.test");  // joins the running lookup
  auto a = ask(pool, "ok.test");
  auto b = ask(pool, "ok.test");  // joins the waiting one
  uint64_t ticket = 0;
  auto gone = ask(pool, "left.test", &ticket);
  ASSERT_NE(0u, ticket);
  pool.Drop("left.test", ticket);
  openGate();
  for (auto* f : {&first, &shared, &a, &b}) EXPECT_EQ("127.0.0.1", text(*f));
  EXPECT_EQ(1, asked("held-ok.test"));
  EXPECT_EQ(1, asked("ok.test"));
  EXPECT_EQ(0, asked("left.test"));
  // Its callback was let go without being called.
  EXPECT_THROW(static_cast<void>(gone.get()), std::future_error);
}

TEST_F(LookupPoolTest, AFailureIsRememberedForItsHoldOnly) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds hold;
    int lookups;  // for two asks, one after the other
  };
  for (const Case& c : {Case{"kept.test", 60s, 1}, Case{"expired.test", 0s, 2}}) {
    SCOPED_TRACE(c.name);
    LookupPool pool(&lookup, limits(2, 64, c.hold));
    for (int i = 0; i < 2; ++i) {
      auto answer = ask(pool, c.name);
      EXPECT_EQ(std::string("lookup ") + c.name + ": no such host", text(answer));
    }
    EXPECT_EQ(c.lookups, asked(c.name));
    auto ok = ask(pool, "ok.test");  // successes are not kept
    EXPECT_EQ("127.0.0.1", text(ok));
  }
}

TEST_F(LookupPoolTest, AFullQueueRefusesAtOnceWithOneCountedLine) {
  const int64_t mark = [] {
    const auto all = core::WebLogsSince(0);
    return all.empty() ? int64_t{0} : all.back().Timestamp;
  }();
  std::vector<std::string> lines;
  {
    LookupPool pool(&lookup, limits(1, 2, 0s));
    auto running = ask(pool, "held-0");
    ASSERT_TRUE(WaitUntil([] { return asked("held-0") == 1; }));
    auto q1 = ask(pool, "held-1");
    auto q2 = ask(pool, "held-2");
    auto again = ask(pool, "held-1");  // a name already waiting takes no room
    for (const char* h : {"x1", "x2", "x3"}) {
      auto refused = ask(pool, h);
      ASSERT_EQ(std::future_status::ready, refused.wait_for(10s)) << "refused without waiting";
      LookupResult r = refused.get();
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(kLookupRefused, r.error().Code());
      EXPECT_EQ(std::string("lookup ") + h + ": too many names waiting for a lookup", r.error().Message());
    }
    openGate();
    EXPECT_EQ("lookup held-1: no such host", text(again));
    EXPECT_EQ(0, asked("x1"));
  }  // the pool reports the folded count as it goes
  for (const auto& e : core::WebLogsSince(mark)) lines.push_back(e.Log.substr(20));
  const std::vector<std::string> want = {
      "目标主机名[x1]的查询被拒绝:已有2个主机名在等待查询",
      "目标主机名[x3]的查询被拒绝:已有2个主机名在等待查询 [repeated 2 times in 10s]",
  };
  EXPECT_EQ(want, lines);
}

}  // namespace
}  // namespace tarnwick::base
