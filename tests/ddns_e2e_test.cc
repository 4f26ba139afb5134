// A DNS task run by the real binary: the address from a loopback address
// service, a callback and a webhook to loopback servers, the results through
// the admin API.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon_process.h"
#include "ddns/testing/dns_namespace.h"
#include "loopback.h"
#include "util/testing/https_test_server.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using util::testing::HttpsTestServer;
using util::testing::ReceivedRequest;
using util::testing::ServerOptions;
using util::testing::ServerReply;

std::string curl(const std::string& args) {
  FILE* p = popen(("curl -s --max-time 10 " + args).c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The real binary on a fresh settings file that holds one DNS task and the
// admin account admin/pw; the file's folder goes when the daemon does.
class TaskDaemon {
 public:
  explicit TaskDaemon(const json::object& task) {
    char tmpl[] = "/tmp/tarnwick-ddns-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(Conf()) << json::serialize(json::object{
        {"BaseConfigure", json::object{{"AdminWebListenPort", port_}, {"AdminAccount", "admin"}, {"AdminPassword", "pw"}}},
        {"DDNSTaskList", json::array{task}}});
    process_.emplace(std::vector<std::string>{"-c", Conf().string()});
  }
  ~TaskDaemon() {
    process_->Kill();
    fs::remove_all(dir_);
  }
  TaskDaemon(const TaskDaemon&) = delete;
  TaskDaemon& operator=(const TaskDaemon&) = delete;

  DaemonProcess& Process() { return *process_; }
  fs::path Conf() const { return dir_ / "conf.json"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A token from the admin login.
  std::string Login() const {
    const auto login = json::parse(curl("-X POST -d '{\"Account\":\"admin\",\"Password\":\"pw\"}' " + Base() + "/api/login"));
    return std::string(login.at("token").as_string());
  }

 private:
  fs::path dir_;
  const int port_ = FreePort();
  std::optional<DaemonProcess> process_;
};

TEST(DDNSEndToEnd, ACallbackTaskUpdatesAndTellsItsWebhook) {
  const ServerOptions plain{.Tls = false};
  // The service answers a documentation address: public as far as the
  // daemon can tell, although it comes from loopback.
  HttpsTestServer address([](const ReceivedRequest&) { return ServerReply{200, {}, "203.0.113.7\n"}; }, plain);
  HttpsTestServer callback([](const ReceivedRequest&) { return ServerReply{200, {}, "updated"}; }, plain);
  HttpsTestServer webhook([](const ReceivedRequest&) { return ServerReply{200, {}, "thanks"}; }, plain);

  json::object task{
      {"TaskName", "home"},
      {"TaskKey", "e2eTaskKey000001"},
      {"TaskType", "IPv4"},
      {"Enable", true},
      {"GetType", "url"},
      {"URL", json::array{address.BaseURL() + "/ip"}},
      {"Domains", json::array{"home.example.com", "example.org"}},
      {"DNS", json::object{{"Name", "callback"},
                           {"ID", callback.BaseURL() + "/cb?token=e2e-token-value&ip=#{ip}&d=#{domain}"},
                           {"Secret", R"({"ip":"#{ip}","type":"#{recordType}","ttl":#{ttl}})"}}},
      {"WebhookURL", webhook.BaseURL() + "/hook?ip=#{ipAddr}&r=#{ipResult}&d=#{ipDomains}"},
      {"WebhookRequestBody", ""},
      {"TTL", "120"},
  };

  TaskDaemon run(task);
  DaemonProcess& daemon = run.Process();
  ASSERT_TRUE(daemon.WaitFor("第一次运行将等待 1 秒后运行 (等待网络)")) << daemon.Stdout();
  ASSERT_TRUE(WaitUntil([&] { return webhook.Requests().size() == 1; })) << daemon.Stdout();

  const auto calls = callback.Requests();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ("POST", calls[0].Method);
  EXPECT_EQ("/cb?token=e2e-token-value&ip=203.0.113.7&d=home.example.com", calls[0].Target);
  EXPECT_EQ("/cb?token=e2e-token-value&ip=203.0.113.7&d=example.org", calls[1].Target);
  EXPECT_EQ(R"({"ip":"203.0.113.7","type":"A","ttl":120})", calls[0].Body);
  EXPECT_EQ("application/json", calls[0].Header("Content-Type"));
  EXPECT_EQ(0u, calls[0].Header("User-Agent").rfind("tarnwick/", 0));
  const auto hook = webhook.Requests()[0];
  EXPECT_EQ("GET", hook.Method);
  EXPECT_EQ("/hook?d=home.example.com%2Cexample.org&ip=203.0.113.7&r=%E6%88%90%E5%8A%9F", hook.Target);

  // The results through the admin API.
  const std::string base = run.Base();
  const std::string token = run.Login();
  const auto list = json::parse(curl("-H 'Authorization: " + token + "' " + base + "/api/ddnstasklist"));
  const auto& item = list.at("data").at(0);
  EXPECT_EQ("e2eTaskKey000001", item.at("TaskKey").as_string());
  EXPECT_EQ("203.0.113.7", item.at("DomainsInfo").at("IpAddr").as_string());
  EXPECT_EQ("成功", item.at("DomainsInfo").at("IpDomains").at(1).at("UpdateStatus").as_string());
  EXPECT_EQ("home", item.at("DomainsInfo").at("Task").at("TaskName").as_string());

  // A switch through the API reaches the file, the task intact.
  const auto off = json::parse(curl("-H 'Authorization: " + token + "' '" + base +
                                    "/api/ddns/enable?key=e2eTaskKey000001&enable=false'"));
  EXPECT_EQ(0, off.at("ret").as_int64());
  std::ifstream in(run.Conf());
  const auto saved = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  const auto& stored = saved.at("DDNSTaskList").at(0);
  EXPECT_FALSE(stored.at("Enable").as_bool());
  EXPECT_EQ(task.at("DNS"), stored.at("DNS"));
  EXPECT_EQ(task.at("WebhookURL"), stored.at("WebhookURL"));

  // Query values of the callback URL never reach the log.
  EXPECT_NE(std::string::npos, daemon.Stdout().find("Callback调用成功, 返回数据: updated")) << daemon.Stdout();
  EXPECT_NE(std::string::npos, daemon.Stdout().find("Webhook调用成功, 返回数据: thanks"));
  EXPECT_EQ(std::string::npos, daemon.Stdout().find("e2e-token-value"));
  EXPECT_EQ(std::string::npos, daemon.Stderr().find("e2e-token-value"));
}

// "Update now" through the admin API: the pass runs on the update loop, one
// at a time however many are asked for at once, and the reply comes when it
// is done; the webhook test sends the webhook once and shows its reply.
TEST(DDNSEndToEnd, UpdateNowRunsPassesOneAtATimeAndTheWebhookTestShowsTheReply) {
  const ServerOptions plain{.Tls = false};
  HttpsTestServer address([](const ReceivedRequest&) { return ServerReply{200, {}, "203.0.113.7\n"}; }, plain);
  // Slow enough that two passes under way at once would interleave their
  // domains.
  HttpsTestServer callback(
      [](const ReceivedRequest&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return ServerReply{200, {}, "updated"};
      },
      plain);
  HttpsTestServer webhook([](const ReceivedRequest&) { return ServerReply{202, {}, "noted"}; }, plain);

  json::object task{
      {"TaskName", "home"},
      {"TaskKey", "e2eTaskKey000002"},
      {"TaskType", "IPv4"},
      {"Enable", true},
      {"GetType", "url"},
      {"URL", json::array{address.BaseURL() + "/ip"}},
      {"Domains", json::array{"a.example.com", "b.example.com"}},
      {"DNS", json::object{{"Name", "callback"}, {"ID", callback.BaseURL() + "/cb?d=#{domain}"}, {"Secret", ""}}},
      {"WebhookURL", webhook.BaseURL() + "/hook?ip=#{ipAddr}&r=#{ipResult}"},
      {"WebhookRequestBody", ""},
      {"TTL", ""},
  };

  TaskDaemon run(task);
  DaemonProcess& daemon = run.Process();
  ASSERT_TRUE(daemon.WaitFor("第一次运行将等待 1 秒后运行 (等待网络)")) << daemon.Stdout();
  ASSERT_TRUE(WaitUntil([&] { return webhook.Requests().size() == 1; })) << daemon.Stdout();
  ASSERT_EQ(2u, callback.Requests().size());

  const std::string base = run.Base();
  const std::string auth = "-H 'Authorization: " + run.Login() + "' ";
  auto post = [&](const std::string& path) { return json::parse(curl("-X POST " + auth + "'" + base + path + "'")); };

  // The address has not changed, so only an asked-for pass calls the
  // callback again, well before the loop's next pass (30 s after the first).
  json::value replies[2];
  {
    std::thread a([&] { replies[0] = post("/api/ddns/run?key=e2eTaskKey000002"); });
    std::thread b([&] { replies[1] = post("/api/ddns/run?key=e2eTaskKey000002"); });
    a.join();
    b.join();
  }
  for (const auto& r : replies) {
    EXPECT_EQ(0, r.at("ret").as_int64()) << r;
    EXPECT_EQ("", r.at("msg").as_string()) << r;
  }
  // Each reply came after its own pass: both passes are in.
  const auto calls = callback.Requests();
  ASSERT_EQ(6u, calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(i % 2 ? "/cb?d=b.example.com" : "/cb?d=a.example.com", calls[i].Target) << i;
  }
  EXPECT_EQ(3u, webhook.Requests().size());

  // The test sends the webhook once more with the last results.
  const auto tested = post("/api/ddns/webhooktest?key=e2eTaskKey000002");
  ASSERT_EQ(0, tested.at("ret").as_int64()) << tested;
  EXPECT_EQ(202, tested.at("data").at("Status").as_int64());
  EXPECT_EQ("noted", tested.at("data").at("Body").as_string());
  ASSERT_EQ(4u, webhook.Requests().size());
  EXPECT_EQ("/hook?ip=203.0.113.7&r=%E6%88%90%E5%8A%9F", webhook.Requests()[3].Target);
  EXPECT_EQ(6u, callback.Requests().size());

  // Refusals: a key of no task, a task switched off.
  EXPECT_EQ("DDNS任务更新出错:找不到key对应的DDNS任务", post("/api/ddns/run?key=nothing").at("msg").as_string());
  EXPECT_EQ(1, post("/api/ddns/webhooktest?key=nothing").at("ret").as_int64());
  curl(auth + "'" + base + "/api/ddns/enable?key=e2eTaskKey000002&enable=false'");
  const auto off = post("/api/ddns/run?key=e2eTaskKey000002");
  EXPECT_EQ(1, off.at("ret").as_int64());
  EXPECT_EQ("DDNS任务更新出错:DDNS任务未启用", off.at("msg").as_string());
  EXPECT_EQ(6u, callback.Requests().size());
}

// The record checks of the real binary against a DNS server of the test's
// own: the callback writes the record it is given into the zone for one
// domain and not for the other.
TEST(DDNSEndToEnd, TheListingShowsWhatTheDNSAnswersPerDomain) {
  ddns::testing::DnsNamespace dns;
  std::string why;
  if (!dns.Start(&why)) GTEST_SKIP() << why;
  std::mutex dnsMutex;
  const ServerOptions plain{.Tls = false};
  HttpsTestServer address([](const ReceivedRequest&) { return ServerReply{200, {}, "203.0.113.7\n"}; }, plain);
  HttpsTestServer callback(
      [&](const ReceivedRequest& r) {
        if (r.Target.find("d=www.example.test") != std::string::npos) {
          std::lock_guard lock(dnsMutex);
          dns.SetHosts({{"www.example.test", {"203.0.113.7"}}});
        }
        return ServerReply{200, {}, "updated"};
      },
      plain);

  const json::object task{
      {"TaskName", "checked"},
      {"TaskKey", "e2eTaskKey000002"},
      {"TaskType", "IPv4"},
      {"Enable", true},
      {"GetType", "url"},
      {"URL", json::array{address.BaseURL() + "/ip"}},
      {"Domains", json::array{"www.example.test", "lag.example.test"}},
      {"DNS", json::object{{"Name", "callback"}, {"ID", callback.BaseURL() + "/cb?ip=#{ip}&d=#{domain}"}, {"Secret", ""}}},
      {"TTL", "120"},
      {"CheckResolver", dns.Server() + ":53"},
  };

  TaskDaemon run(task);
  DaemonProcess& daemon = run.Process();
  ASSERT_TRUE(daemon.WaitFor("第一次运行将等待 1 秒后运行 (等待网络)")) << daemon.Stdout();
  const std::string base = run.Base();
  const std::string token = run.Login();
  json::value domains;
  ASSERT_TRUE(WaitUntil([&] {
    const auto list = json::parse(curl("-H 'Authorization: " + token + "' " + base + "/api/ddnstasklist"));
    domains = list.at("data").at(0).at("DomainsInfo").at("IpDomains");
    return domains.is_array() && domains.as_array().size() == 2 && domains.at(1).as_object().contains("RecordCheck");
  })) << daemon.Stdout();
  const auto& www = domains.at(0).at("RecordCheck");
  EXPECT_EQ("insync", www.at("State").as_string()) << www;
  EXPECT_EQ(json::array{"203.0.113.7"}, www.at("Addresses"));
  const auto& lag = domains.at(1).at("RecordCheck");
  EXPECT_EQ("pending", lag.at("State").as_string()) << lag;  // set 0 s ago, TTL 120 s
  EXPECT_TRUE(lag.at("Addresses").is_null());
  EXPECT_EQ("成功", domains.at(1).at("UpdateStatus").as_string());
}

}  // namespace
}  // namespace tarnwick::testing
