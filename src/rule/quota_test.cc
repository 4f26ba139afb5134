#include "rule/quota.h"

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/jsonrec.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/testing/assert_ok.h"
#include "core/testing/seams.h"
#include "core/web_logs.h"
#include "loopback.h"
#include "rule/testing/scoped_rule_list.h"

namespace tarnwick::rule {
namespace {

namespace fs = std::filesystem;

int64_t at(const char* localTime) {
  auto t = core::ParseLocalTimeText(localTime);
  EXPECT_OK(t);
  return t.ok() ? *t : 0;
}

RelayRuleOptions quota(int64_t bytes, std::string period, std::string direction = "",
                       int resetDay = 0) {
  RelayRuleOptions o;
  o.QuotaBytes = bytes;
  o.QuotaPeriod = std::move(period);
  o.QuotaDirection = std::move(direction);
  o.QuotaResetDay = resetDay;
  return o;
}

TEST(QuotaPeriod, BoundariesInLocalTime) {
  struct Case {
    RelayRuleOptions options;
    const char* now;
    const char* start;  // "" for none
    const char* end;
  };
  const Case cases[] = {
      // A day runs from 00:00 UTC+8 (16:00 UTC the day before).
      {quota(1, "day"), "2027-01-02 00:00:00", "2027-01-02 00:00:00", "2027-01-03 00:00:00"},
      {quota(1, "day"), "2027-01-01 23:59:59", "2027-01-01 00:00:00", "2027-01-02 00:00:00"},
      // Weeks start on Monday; 2027-01-04 is one.
      {quota(1, "week"), "2027-01-03 23:59:59", "2026-12-28 00:00:00", "2027-01-04 00:00:00"},
      {quota(1, "week"), "2027-01-04 00:00:00", "2027-01-04 00:00:00", "2027-01-11 00:00:00"},
      // Months from their reset day, across a year's end and February.
      {quota(1, "month"), "2027-01-31 12:00:00", "2027-01-01 00:00:00", "2027-02-01 00:00:00"},
      {quota(1, "month", "", 15), "2027-01-14 23:59:59", "2026-12-15 00:00:00", "2027-01-15 00:00:00"},
      {quota(1, "month", "", 15), "2027-01-15 00:00:00", "2027-01-15 00:00:00", "2027-02-15 00:00:00"},
      {quota(1, "month", "", 28), "2028-02-29 08:00:00", "2028-02-28 00:00:00", "2028-03-28 00:00:00"},
      {quota(1, "", "", 0), "2027-12-31 23:59:59", "2027-12-01 00:00:00", "2028-01-01 00:00:00"},
      {quota(1, "total"), "2027-06-01 00:00:00", "", ""},
  };
  for (const Case& c : cases) {
    const QuotaWindow w = QuotaPeriodAt(c.options, at(c.now));
    SCOPED_TRACE(std::string(c.options.QuotaPeriod) + " at " + c.now);
    if (*c.start == '\0') {
      EXPECT_EQ(w.start, 0);
      EXPECT_EQ(w.end, 0);
    } else {
      EXPECT_EQ(core::LocalTimeText(w.start), c.start);
      EXPECT_EQ(core::LocalTimeText(w.end), c.end);
    }
  }
}

TEST(QuotaOptions, UnknownValuesAreRefusedAndUnsetOnesStayOutOfTheFile) {
  const RelayRuleOptions bad[] = {quota(-1, "day"), quota(1, "year"), quota(1, "day", "up"),
                                  quota(1, "month", "", 29), quota(1, "month", "", -1)};
  for (const auto& o : bad) {
    EXPECT_FALSE(CreateRuleByConfigureAndOptions("", "tcp@:80to10.0.0.1", o).ok())
        << core::jsonrec::Write(o);
  }
  EXPECT_OK(CreateRuleByConfigureAndOptions("", "tcp@:80to10.0.0.1", quota(1, "week", "out")));
  EXPECT_EQ(core::jsonrec::Write(RelayRuleOptions{}), "{}");
  EXPECT_EQ(core::jsonrec::Write(quota(5, "day", "in")),
            R"({"QuotaBytes":5,"QuotaDirection":"in","QuotaPeriod":"day"})");
}

// A rule with its proxies built (not listening): the test moves their
// counters as relayed bytes would.
class QuotaBookTest : public tarnwick::testing::ScratchRulesTest {
 protected:
  QuotaBookTest() : ScratchRulesTest("quota") {}

  void SetUp() override {
    ScratchRulesTest::SetUp();
    UseDefaultsWithFile();
    core::SetupLogPipeline();
    core::SetLogToStdout(false);
    core::WebLogsResetForTest();
  }

  RelayRule addRule(const RelayRuleOptions& o, const char* configure = "tcp,udp@127.0.0.1:1to127.0.0.1:2") {
    auto r = CreateRuleByConfigureAndOptions("", configure, o);
    EXPECT_OK(r);
    r->BuildProxies();
    AddRuleToGlobalRuleList(false, {*r});
    return *r;
  }

  static void relay(const RelayRule& r, int64_t in, int64_t out) {
    (*r.proxyList)[0]->ReceiveDataCallback(in);
    (*r.proxyList)[0]->SendDataCallback(out);
  }

  static bool closed(const RelayRule& r) {
    bool all = true;
    for (const auto& p : *r.proxyList) all = all && p->QuotaClosed();
    return all;
  }

  static std::vector<std::string> logLines(const std::string& part) {
    std::vector<std::string> out;
    for (const auto& e : core::WebLogsSince(0)) {
      if (e.Log.find(part) != std::string::npos) out.push_back(e.Log.substr(20));
    }
    return out;
  }

  std::string statePath() const { return (dir_ / "tarnwick.json.state").string(); }
};

TEST_F(QuotaBookTest, ClosesAtTheQuotaAndOpensInTheNextPeriod) {
  QuotaBook book;
  const RelayRule r = addRule(quota(1000, "day", "both"));
  const RelayRule other = addRule(RelayRuleOptions{}, "tcp@127.0.0.1:3to127.0.0.1:4");
  const int64_t noon = at("2027-01-02 12:00:00");

  relay(r, 600, 399);
  book.Tick(DefaultRuleList(), noon);
  EXPECT_FALSE(closed(r));
  relay(r, 0, 1);
  relay(other, 5000, 5000);
  book.Tick(DefaultRuleList(), noon + 1);
  EXPECT_TRUE(closed(r));
  EXPECT_FALSE(closed(other));
  book.Tick(DefaultRuleList(), noon + 2);  // the line comes once per period
  EXPECT_EQ(logLines("流量配额已用完"),
            std::vector<std::string>{"[" + r.MainConfigure +
                                     "] 流量配额已用完(已用1000字节,配额1000字节),2027-01-03 00:00:00前不再接受新连接"});

  const auto v = book.View(r, noon + 2);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Used, 1000);
  EXPECT_TRUE(v->Reached);
  EXPECT_EQ(v->ResetAt, "2027-01-03 00:00:00");
  EXPECT_FALSE(book.View(other, noon).has_value());

  book.Tick(DefaultRuleList(), at("2027-01-02 23:59:59"));
  EXPECT_TRUE(closed(r));
  book.Tick(DefaultRuleList(), at("2027-01-03 00:00:00"));
  EXPECT_FALSE(closed(r));
  EXPECT_EQ(book.View(r, at("2027-01-03 00:00:00"))->Used, 0);
  EXPECT_EQ(logLines("流量配额已重新开放").size(), 1u);
}

TEST_F(QuotaBookTest, CountsOnlyTheDirectionItNames) {
  QuotaBook book;
  const RelayRule in = addRule(quota(100, "total", "in"), "tcp@127.0.0.1:1to127.0.0.1:2");
  const RelayRule out = addRule(quota(100, "total", "out"), "tcp@127.0.0.1:3to127.0.0.1:4");
  relay(in, 10, 500);
  relay(out, 10, 500);
  book.Tick(DefaultRuleList(), 1000);
  EXPECT_FALSE(closed(in));
  EXPECT_TRUE(closed(out));
  EXPECT_EQ(book.View(in, 1000)->Used, 10);
  EXPECT_EQ(book.View(in, 1000)->ResetAt, "");  // a total quota never resets
}

TEST_F(QuotaBookTest, AnAlteredRuleKeepsItsCountUnlessItsPeriodMoves) {
  QuotaBook book;
  const int64_t noon = at("2027-01-02 12:00:00");
  RelayRule r = addRule(quota(1000, "month"));
  relay(r, 300, 0);
  book.Tick(DefaultRuleList(), noon);

  // New limit, same key and period: new proxies, counting goes on.
  auto bigger = CreateRuleByConfigureAndOptions("", r.MainConfigure, quota(2000, "month"));
  ASSERT_OK(bigger);
  bigger->BuildProxies();
  ASSERT_OK(AlterRuleInGlobalRuleListByKey(r.MainConfigure, *bigger));
  relay(*bigger, 200, 0);
  book.Tick(DefaultRuleList(), noon + 1);
  EXPECT_EQ(book.View(*bigger, noon + 1)->Used, 500);

  // A reset day that moves the period start starts a new count.
  auto moved = CreateRuleByConfigureAndOptions("", r.MainConfigure, quota(2000, "month", "", 2));
  ASSERT_OK(moved);
  moved->BuildProxies();
  ASSERT_OK(AlterRuleInGlobalRuleListByKey(r.MainConfigure, *moved));
  relay(*moved, 7, 0);
  book.Tick(DefaultRuleList(), noon + 2);
  EXPECT_EQ(book.View(*moved, noon + 2)->Used, 7);
}

TEST_F(QuotaBookTest, TheCountSurvivesARestartThroughTheStateFile) {
  const int64_t noon = at("2027-01-02 12:00:00");
  {
    QuotaBook book;
    const RelayRule r = addRule(quota(1000, "day"));
    relay(r, 400, 200);
    book.Tick(DefaultRuleList(), noon);
    ASSERT_OK(book.Save(statePath()));
  }
  EXPECT_EQ(fs::status(statePath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The next run: new proxies counting from zero, the count from the file.
  FreshRuleList();
  QuotaBook book;
  book.Load(statePath(), true);
  const RelayRule r = addRule(quota(1000, "day"));
  relay(r, 400, 0);
  book.Tick(DefaultRuleList(), noon + 60);
  EXPECT_EQ(book.View(r, noon + 60)->Used, 1000);
  EXPECT_TRUE(closed(r));
}

TEST_F(QuotaBookTest, AFileFromAnEarlierPeriodCountsNothing) {
  const int64_t noon = at("2027-01-02 12:00:00");
  {
    QuotaBook book;
    relay(addRule(quota(1000, "day")), 900, 0);
    book.Tick(DefaultRuleList(), noon);
    ASSERT_OK(book.Save(statePath()));
  }
  FreshRuleList();
  QuotaBook book;
  book.Load(statePath(), true);
  const RelayRule r = addRule(quota(1000, "day"));
  book.Tick(DefaultRuleList(), noon + 86400);
  EXPECT_EQ(book.View(r, noon + 86400)->Used, 0);
}

TEST_F(QuotaBookTest, AKilledWriteLeavesTheLastWholeFileAndACorruptOneStartsFromZero) {
  const int64_t noon = at("2027-01-02 12:00:00");
  {
    QuotaBook book;
    relay(addRule(quota(1000, "day")), 700, 0);
    book.Tick(DefaultRuleList(), noon);
    ASSERT_OK(book.Save(statePath()));
  }
  // A write killed halfway: its temporary file, cut short, beside the state file.
  std::ifstream whole(statePath());
  std::stringstream text;
  text << whole.rdbuf();
  const fs::path torn = dir_ / ".tarnwick.json.state.tmp-AbC123";
  std::ofstream(torn) << text.str().substr(0, text.str().size() / 2);

  FreshRuleList();
  {
    QuotaBook book;
    book.Load(statePath(), true);
    const RelayRule r = addRule(quota(1000, "day"));
    book.Tick(DefaultRuleList(), noon + 30);
    EXPECT_EQ(book.View(r, noon + 30)->Used, 700);
    EXPECT_FALSE(fs::exists(torn));
  }

  // The state file itself cut short (written by something else): from zero, one line.
  std::ofstream(statePath(), std::ios::trunc) << text.str().substr(0, 20);
  FreshRuleList();
  QuotaBook book;
  book.Load(statePath(), true);
  const RelayRule r = addRule(quota(1000, "day"));
  book.Tick(DefaultRuleList(), noon + 30);
  EXPECT_EQ(book.View(r, noon + 30)->Used, 0);
  EXPECT_EQ(logLines("已损坏,配额从零开始计数").size(), 1u);
}

TEST_F(QuotaBookTest, CutsOpenConnectionsWhenAskedAndListensOn) {
  int targetPort = 0;
  const int target = tarnwick::testing::ListenLoopback(targetPort);  // the kernel completes the dials
  ASSERT_GE(target, 0);
  const std::vector<int> ports = tarnwick::testing::FreePorts(2);
  auto start = [&](int port, bool cutting) {
    RelayRuleOptions o = quota(10, "total");
    o.QuotaCutConnections = cutting;
    auto r = CreateRuleByConfigureAndOptions(
        "", core::Sprintf("tcp@127.0.0.1:%dto127.0.0.1:%d", port, targetPort), o);
    EXPECT_OK(r);
    AddRuleToGlobalRuleList(false, {*r});
    EXPECT_OK(EnableRelayRuleByKey(r->MainConfigure));
    return *r;
  };
  const RelayRule cutting = start(ports[0], true);
  const RelayRule keeping = start(ports[1], false);
  const int a = tarnwick::testing::Connect(ports[0]);
  const int b = tarnwick::testing::Connect(ports[1]);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  auto proxy = [](const RelayRule& r) { return (*r.proxyList)[0]; };
  ASSERT_TRUE(tarnwick::testing::WaitUntil([&] {
    return proxy(cutting)->GetCurrentConnections() == 1 && proxy(keeping)->GetCurrentConnections() == 1;
  }));

  proxy(cutting)->ReceiveDataCallback(10);
  proxy(keeping)->ReceiveDataCallback(10);
  QuotaBook book;
  book.Tick(DefaultRuleList(), 100);
  EXPECT_EQ(proxy(cutting)->GetCurrentConnections(), 0);
  EXPECT_EQ(proxy(keeping)->GetCurrentConnections(), 1);
  char byte;
  EXPECT_LE(::recv(a, &byte, 1, 0), 0);  // closed by the relay (end or reset)
  EXPECT_TRUE(tarnwick::testing::TcpListening(ports[0]));
  EXPECT_TRUE(proxy(cutting)->QuotaClosed());
  EXPECT_EQ(logLines("已断开现有连接").size(), 1u);
  ::close(a);
  ::close(b);
  ::close(target);
}

}  // namespace
}  // namespace tarnwick::rule
