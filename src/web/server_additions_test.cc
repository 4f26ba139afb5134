// The routes the admin pages need beyond the original set: the traffic
// history, the interface list and the Prometheus text, each behind the
// token guard of the real route table.
#include <gtest/gtest.h>

#include <regex>

#include "config/ddns_task_list.h"
#include "core/testing/assert_ok.h"
#include "web/api_test_fixture.h"
#include "web/login.h"
#include "web/metrics.h"
#include "web/test_server.h"
#include "web/traffic_history.h"

namespace tarnwick::web {
namespace {

using testing_api::ApiTest;

TEST(TrafficHistory, StepsHoldBytesPerStepAndConnections) {
  TrafficHistory h(3);
  using T = TrafficHistory::Totals;
  h.Add(100, {{"a", T{10, 20, 1}}});
  EXPECT_EQ(R"({"end":100,"rules":{"a":{"conn":[],"in":[],"out":[]}},"step":5})",
            core::jsonrec::Serialize(h.ToJson(5)));
  h.Add(105, {{"a", T{15, 20, 2}}, {"b", T{7, 7, 0}}});
  h.Add(110, {{"a", T{15, 50, 0}}, {"b", T{9, 8, 1}}});
  // "a" was replaced: its new proxies count from zero
  h.Add(115, {{"a", T{4, 4, 1}}, {"b", T{9, 8, 1}}});
  h.Add(120, {{"a", T{6, 4, 1}}});  // "b" is gone
  EXPECT_EQ(R"({"end":120,"rules":{"a":{"conn":[0,1,1],"in":[0,4,2],"out":[30,4,0]}},"step":5})",
            core::jsonrec::Serialize(h.ToJson(5)));
}

// A rule that has moved nothing holds no ring, and shows its empty steps as
// zeros; its first step with something in it comes after them, in order.
TEST(TrafficHistory, AnIdleRuleHoldsOnlyACountOfEmptySteps) {
  TrafficHistory h(3);
  using T = TrafficHistory::Totals;
  h.Add(100, {{"idle", T{}}, {"busy", T{}}});
  h.Add(105, {{"idle", T{}}, {"busy", T{}}});
  h.Add(110, {{"idle", T{}}, {"busy", T{5, 0, 0}}});
  EXPECT_EQ(R"({"end":110,"rules":{"busy":{"conn":[0,0],"in":[0,5],"out":[0,0]},)"
            R"("idle":{"conn":[0,0],"in":[0,0],"out":[0,0]}},"step":5})",
            core::jsonrec::Serialize(h.ToJson(5)));
  EXPECT_EQ(3 * sizeof(T), h.RingBytes());  // "busy" only

  // More empty steps than the window: the window is all zeros, and the
  // first connection takes the newest place.
  for (int t = 115; t <= 130; t += 5) h.Add(t, {{"idle", T{}}});
  EXPECT_EQ(R"({"end":130,"rules":{"idle":{"conn":[0,0,0],"in":[0,0,0],"out":[0,0,0]}},"step":5})",
            core::jsonrec::Serialize(h.ToJson(5)));
  h.Add(135, {{"idle", T{0, 0, 1}}});
  h.Add(140, {{"idle", T{0, 3, 1}}});
  EXPECT_EQ(R"({"end":140,"rules":{"idle":{"conn":[0,1,1],"in":[0,0,0],"out":[0,0,3]}},"step":5})",
            core::jsonrec::Serialize(h.ToJson(5)));
}

// The overview's sums: a younger rule adds only to the steps it has, an
// idle one to none, and the busiest rules of the newest step lead.
TEST(TrafficHistory, TotalsAlignAtTheNewestStepAndNameTheBusiestRules) {
  TrafficHistory h(3);
  using T = TrafficHistory::Totals;
  const std::map<std::string, std::string> names{{"a", "web"}, {"c", "dns"}};
  EXPECT_EQ(R"({"conn":[],"end":0,"in":[],"out":[],"step":5,"top":[]})",
            core::jsonrec::Serialize(h.TotalJson(5, 2, names)));
  h.Add(100, {{"a", T{}}, {"idle", T{}}});
  h.Add(105, {{"a", T{10, 20, 1}}, {"idle", T{}}});
  h.Add(110, {{"a", T{15, 20, 1}}, {"b", T{}}, {"c", T{}}, {"idle", T{}}});
  h.Add(115, {{"a", T{16, 20, 0}}, {"b", T{100, 1, 2}}, {"c", T{3, 4, 0}}, {"idle", T{}}});
  EXPECT_EQ(R"({"conn":[1,1,2],"end":115,"in":[10,5,104],"out":[20,0,5],"step":5,)"
            R"("top":[{"conn":2,"in":100,"name":"","out":1,"rule":"b"},)"
            R"({"conn":0,"in":3,"name":"dns","out":4,"rule":"c"}]})",
            core::jsonrec::Serialize(h.TotalJson(5, 2, names)));
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(R"(a\"b\\c\nd)", PrometheusLabel("a\"b\\c\nd"));
}

using AdditionsOverHttp = testing_api::ApiOverHttpTest;

TEST_F(AdditionsOverHttp, EachRouteNeedsTheToken) {
  for (const char* path : {"/api/rule/history", "/api/rule/history/total", "/api/rule/counters", "/api/netinterfaces", "/api/metrics"}) {
    EXPECT_EQ(R"({"msg":"登录失效","ret":-1})", server_->Fetch("GET", path).body) << path;
  }
  const std::string t = LoginToken();
  const auto history = server_->Fetch("GET", "/api/rule/history?_=1", {{"Authorization", t}});
  EXPECT_EQ(200, history.status);
  EXPECT_NE(std::string::npos, history.body.find(R"("ret":0)")) << history.body;
  EXPECT_NE(std::string::npos, history.body.find(R"("rules":{)")) << history.body;
  const auto total = server_->Fetch("GET", "/api/rule/history/total?_=1", {{"Authorization", t}});
  EXPECT_NE(std::string::npos, total.body.find(R"("ret":0)")) << total.body;
  EXPECT_NE(std::string::npos, total.body.find(R"("top":[)")) << total.body;

  const auto ifaces = server_->Fetch("GET", "/api/netinterfaces", {{"Authorization", t}});
  EXPECT_NE(std::string::npos, ifaces.body.find(R"x({"Name":"lo","Up":true,"Addrs":["127.0.0.1/8")x"))
      << ifaces.body;
}

TEST_F(AdditionsOverHttp, MetricsTextCarriesRulesAndProcessFigures) {
  const int port = testing_api::FreePorts(1)[0];
  const std::string t = LoginToken();
  const std::string body = R"({"Name":"n\"1","RelayType":"tcp","ListenIP":"127.0.0.1","ListenPorts":")" +
                           std::to_string(port) + R"(","TargetIP":"127.0.0.1","TargetPorts":"9"})";
  const auto add = server_->Fetch("POST", "/api/rule", {{"Authorization", t}, {"Content-Type", "application/json"}}, body);
  ASSERT_NE(std::string::npos, add.body.find(R"("ret":0)")) << add.body;

  const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", t}});
  EXPECT_EQ(200, m.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", m.Header("Content-Type"));
  const std::string rule = "tcp@127.0.0.1:" + std::to_string(port) + "to127.0.0.1:9";
  const std::string labels = "rule=\"" + rule + "\",name=\"n\\\"1\"";
  EXPECT_NE(std::string::npos, m.body.find("tarnwick_rule_enabled{" + labels + "} 1\n")) << m.body;
  EXPECT_NE(std::string::npos,
            m.body.find("tarnwick_proxy_traffic_in_bytes_total{" + labels + ",proxy=\"tcp@127.0.0.1:" +
                        std::to_string(port) + "\"} 0\n"))
      << m.body;
  EXPECT_NE(std::string::npos, m.body.find("# TYPE tarnwick_proxy_traffic_out_bytes_total counter\n"));
  EXPECT_TRUE(std::regex_search(m.body, std::regex("\ntarnwick_process_resident_memory_bytes [1-9][0-9]*\n")));
  EXPECT_TRUE(std::regex_search(m.body, std::regex("\ntarnwick_connections_max [0-9]+\n")));
  // Every line is a comment or "name{labels} value".
  const std::regex line(R"((# (HELP|TYPE) .*)|([a-z_]+(\{.*\})? -?[0-9.]+))");
  size_t from = 0;
  while (from < m.body.size()) {
    const size_t end = m.body.find('\n', from);
    ASSERT_NE(std::string::npos, end);
    EXPECT_TRUE(std::regex_match(m.body.substr(from, end - from), line)) << m.body.substr(from, end - from);
    from = end + 1;
  }
}

// A switched-off rule is one on/off line and no per-proxy series; it has no
// traffic history either until it is switched on again.
TEST_F(AdditionsOverHttp, ASwitchedOffRuleShowsOnlyItsOnOffLine) {
  const int port = testing_api::FreePorts(1)[0];
  const std::string t = LoginToken();
  const std::string body = R"({"Name":"off","RelayType":"tcp,udp","ListenIP":"127.0.0.1","ListenPorts":")" +
                           std::to_string(port) + R"(","TargetIP":"127.0.0.1","TargetPorts":"9"})";
  const auto add = server_->Fetch("POST", "/api/rule", {{"Authorization", t}, {"Content-Type", "application/json"}}, body);
  ASSERT_NE(std::string::npos, add.body.find(R"("ret":0)")) << add.body;
  const std::string rule = "tcp,udp@127.0.0.1:" + std::to_string(port) + "to127.0.0.1:9";
  const std::string labels = "rule=\"" + rule + "\",name=\"off\"";
  const std::string proxyLine = "tarnwick_proxy_listening{" + labels + ",proxy=\"tcp@127.0.0.1:" +
                                std::to_string(port) + "\"} ";
  EXPECT_EQ(1u, CurrentRuleTotals().count(rule));
  EXPECT_NE(std::string::npos, server_->Fetch("GET", "/api/metrics", {{"Authorization", t}}).body.find(proxyLine + "1\n"));

  const auto off = server_->Fetch("GET", "/api/rule/enable?enable=false&key=" + rule, {{"Authorization", t}});
  ASSERT_NE(std::string::npos, off.body.find(R"("ret":0)")) << off.body;
  const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", t}});
  EXPECT_NE(std::string::npos, m.body.find("tarnwick_rule_enabled{" + labels + "} 0\n")) << m.body;
  EXPECT_EQ(std::string::npos, m.body.find(labels + ",proxy=")) << m.body;
  EXPECT_EQ(0u, CurrentRuleTotals().count(rule));

  const auto on = server_->Fetch("GET", "/api/rule/enable?enable=true&key=" + rule, {{"Authorization", t}});
  ASSERT_NE(std::string::npos, on.body.find(R"("ret":0)")) << on.body;
  EXPECT_NE(std::string::npos, server_->Fetch("GET", "/api/metrics", {{"Authorization", t}}).body.find(proxyLine + "1\n"));
  EXPECT_EQ(1u, CurrentRuleTotals().count(rule));
}

// The DNS tasks' last results: one state per domain and status, labelled
// with the task, so an alert can watch for "失败" directly.
TEST_F(AdditionsOverHttp, MetricsTextCarriesEachDomainsLastDNSStatus) {
  config::DDNSTask task;
  task.TaskName = "home \"v4\"";
  task.Enable = true;
  task.DNS.Name = "callback";
  ASSERT_OK(config::DDNSTaskListAdd(task));
  config::DDNSTask never = task;
  never.TaskName = "never ran";
  ASSERT_OK(config::DDNSTaskListAdd(never));
  const std::string key = config::GetDDNSTaskList().at(0).TaskKey;
  config::Domains info;
  info.IpAddr = "203.0.113.7";
  info.IpDomains = std::vector<config::Domain>{{"example.com", "www", "失败", "2022-07-18 08:30:00", "no", "", std::nullopt},
                                               {"example.com", "", "成功", "2022-07-18 08:30:00", "", "", std::nullopt}};
  config::DDNSTaskListSaveDomainsInfo(key, info);

  const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", LoginToken()}});
  EXPECT_NE(std::string::npos, m.body.find("# TYPE tarnwick_ddns_domain_status gauge\n")) << m.body;
  const std::string www = "tarnwick_ddns_domain_status{task=\"home \\\"v4\\\"\",key=\"" + key +
                          "\",domain=\"www.example.com\",status=";
  const std::string zone = "tarnwick_ddns_domain_status{task=\"home \\\"v4\\\"\",key=\"" + key +
                           "\",domain=\"example.com\",status=";
  for (const auto& [line, present] : std::vector<std::pair<std::string, bool>>{
           {www + "\"失败\"} 1\n", true}, {www + "\"成功\"} 0\n", true}, {www + "\"未改变\"} 0\n", true},
           {zone + "\"成功\"} 1\n", true}, {zone + "\"失败\"} 0\n", true}}) {
    EXPECT_EQ(present, m.body.find(line) != std::string::npos) << line << "\n" << m.body;
  }
  EXPECT_EQ(std::string::npos, m.body.find("never ran")) << "a task without a pass has no samples";
}

TEST_F(AdditionsOverHttp, MetricsTellTheAAndTheAAAARecordOfADualStackTaskApart) {
  config::DDNSTask task;
  task.TaskName = "dual";
  task.TaskType = config::kDualStackTaskType;
  task.DNS.Name = "callback";
  ASSERT_OK(config::DDNSTaskListAdd(task));
  const std::string key = config::GetDDNSTaskList().at(0).TaskKey;
  config::Domains a, aaaa;
  a.IpDomains = std::vector<config::Domain>{{"example.com", "www", "成功", "2022-07-18 08:30:00", "", "", std::nullopt}};
  aaaa.IpDomains = std::vector<config::Domain>{{"example.com", "www", "失败", "2022-07-18 08:30:00", "no", "", std::nullopt}};
  config::DDNSTaskListSaveDomainsInfo(key, a);
  config::DDNSTaskListSaveDomainsInfo(key, aaaa, config::TaskFamily::Second);

  const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", LoginToken()}});
  const std::string base = "tarnwick_ddns_domain_status{task=\"dual\",key=\"" + key + "\",domain=\"www.example.com\",";
  for (const std::string& line : {base + "status=\"成功\"} 1\n", base + "type=\"AAAA\",status=\"失败\"} 1\n",
                                  base + "type=\"AAAA\",status=\"成功\"} 0\n"}) {
    EXPECT_NE(std::string::npos, m.body.find(line)) << line << "\n" << m.body;
  }
}

}  // namespace
}  // namespace tarnwick::web
