// The metrics text read back by a parser of the text exposition format, the
// way a scraper reads it: every family declared with HELP and TYPE before its
// samples and never split, counters named *_total, label values escaped so
// they read back as written, no series twice. Real rules over the real admin
// server supply dial failures and UDP proxies.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "web/api_test_fixture.h"
#include "web/metrics.h"

namespace tarnwick::web {
namespace {

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Exposition {
  std::map<std::string, std::string> type;
  std::vector<Sample> samples;
  std::vector<std::string> errors;

  // The samples of a family with these labels among theirs.
  std::vector<const Sample*> Find(const std::string& name, const std::map<std::string, std::string>& with = {}) const {
    std::vector<const Sample*> out;
    for (const auto& s : samples) {
      if (s.name != name) continue;
      bool all = true;
      for (const auto& [k, v] : with) {
        auto it = s.labels.find(k);
        all = all && it != s.labels.end() && it->second == v;
      }
      if (all) out.push_back(&s);
    }
    return out;
  }
};

bool nameChar(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// Reads the text format (version 0.0.4) strictly; what it does not accept
// lands in errors.
Exposition Parse(std::string_view text) {
  Exposition e;
  std::map<std::string, bool> help;
  std::set<std::string> closed;  // families whose samples have ended
  std::set<std::string> series;
  std::string current;
  auto fail = [&](std::string_view line, std::string why) { e.errors.push_back(std::string(why) + ": " + std::string(line)); };
  if (!text.empty() && text.back() != '\n') e.errors.push_back("no final line feed");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string_view rest = line.substr(7);
      const size_t blank = rest.find(' ');
      const std::string name(rest.substr(0, blank));
      const std::string_view arg = blank == std::string_view::npos ? "" : rest.substr(blank + 1);
      if (line[2] == 'H') {
        if (help.count(name)) fail(line, "second HELP");
        help[name] = true;
        for (size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] == '\\' && (i + 1 == arg.size() || (arg[i + 1] != '\\' && arg[i + 1] != 'n'))) fail(line, "bad escape in HELP");
          if (arg[i] == '\\') ++i;
        }
      } else {
        if (e.type.count(name)) fail(line, "second TYPE");
        if (arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" && arg != "untyped") fail(line, "unknown type");
        e.type[name] = std::string(arg);
      }
      if (closed.count(name)) fail(line, "family declared after its samples");
      if (!current.empty() && current != name) closed.insert(current);
      current = name;
      continue;
    }
    if (line.empty() || line[0] == '#') {
      fail(line, "stray line");
      continue;
    }
    Sample s;
    size_t i = 0;
    while (i < line.size() && nameChar(line[i], i == 0)) ++i;
    s.name = std::string(line.substr(0, i));
    if (s.name.empty()) {
      fail(line, "no metric name");
      continue;
    }
    std::string labelText;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const size_t from = i;
        while (i < line.size() && nameChar(line[i], i == from) && line[i] != ':') ++i;
        const std::string key(line.substr(from, i - from));
        if (key.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
          fail(line, "bad label");
          break;
        }
        i += 2;
        std::string value;
        bool closedQuote = false;
        while (i < line.size()) {
          const char c = line[i++];
          if (c == '"') {
            closedQuote = true;
            break;
          }
          if (c != '\\') {
            value += c;
            continue;
          }
          if (i == line.size()) break;
          const char x = line[i++];
          if (x == '\\') value += '\\';
          else if (x == '"') value += '"';
          else if (x == 'n') value += '\n';
          else fail(line, "bad escape in label value");
        }
        if (!closedQuote) fail(line, "unterminated label value");
        if (!s.labels.emplace(key, value).second) fail(line, "label twice");
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        fail(line, "no closing brace");
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      fail(line, "no blank before the value");
      continue;
    }
    const std::string valueText(line.substr(i + 1));
    char* endp = nullptr;
    s.value = std::strtod(valueText.c_str(), &endp);
    if (valueText.empty() || *endp != '\0') fail(line, "value is not a number");
    // The family: the name itself for counters and gauges as written here.
    if (!e.type.count(s.name) || !help.count(s.name)) fail(line, "sample before its HELP and TYPE");
    if (s.name != current) fail(line, "sample away from its family");
    std::string key = s.name;
    for (const auto& [k, v] : s.labels) key += "\x1f" + k + "=" + v;
    if (!series.insert(key).second) fail(line, "series twice");
    e.samples.push_back(std::move(s));
  }
  for (const auto& [name, type] : e.type) {
    if (!help.count(name)) e.errors.push_back("TYPE without HELP: " + name);
    if ((type == "counter") != name.ends_with("_total")) e.errors.push_back("counter naming: " + name + " " + type);
  }
  return e;
}

TEST(MetricsParser, RefusesWhatAScraperWouldRefuse) {
  const std::pair<const char*, const char*> bad[] = {
      {"a 1\n", "sample before its HELP and TYPE"},
      {"# HELP a x\n# TYPE a gauge\na{l=\"v\\q\"} 1\n", "bad escape in label value"},
      {"# HELP a_total x\n# TYPE a_total gauge\na_total 1\n", "counter naming"},
      {"# HELP a x\n# TYPE a gauge\n# HELP b x\n# TYPE b gauge\nb 1\na 1\n", "sample away from its family"},
      {"# HELP a x\n# TYPE a gauge\na{l=\"v\"} 1\na{l=\"v\"} 2\n", "series twice"},
  };
  for (const auto& [text, why] : bad) {
    const auto e = Parse(text);
    ASSERT_FALSE(e.errors.empty()) << text;
    EXPECT_NE(std::string::npos, e.errors.front().find(why)) << e.errors.front();
  }
  EXPECT_TRUE(Parse("# HELP a x\n# TYPE a gauge\na{l=\"q\\\"\\\\\\n\"} 1.5\n").errors.empty());
}

using MetricsExposition = testing_api::ApiOverHttpTest;

TEST_F(MetricsExposition, ParsesCleanlyWithTheRelaysOwnFigures) {
  const std::string t = LoginToken();
  const auto ports = testing_api::FreePorts(3, true);
  const int deadPort = ports[2];
  // A name with every character the label syntax escapes.
  const std::string name = "a\"b\\c";
  auto add = [&](const std::string& type, int port) {
    const std::string body = R"({"Name":"a\"b\\c","RelayType":")" + type +
                             R"(","ListenIP":"127.0.0.1","ListenPorts":")" + std::to_string(port) +
                             R"(","TargetIP":"127.0.0.1","TargetPorts":")" + std::to_string(deadPort) + R"("})";
    const auto r = server_->Fetch("POST", "/api/rule", {{"Authorization", t}, {"Content-Type", "application/json"}}, body);
    ASSERT_NE(std::string::npos, r.body.find(R"("ret":0)")) << r.body;
  };
  add("tcp", ports[0]);
  add("udp", ports[1]);
  const std::string rule = "tcp@127.0.0.1:" + std::to_string(ports[0]) + "to127.0.0.1:" + std::to_string(deadPort);
  const std::string target = "127.0.0.1:" + std::to_string(deadPort);
  const std::map<std::string, std::string> tcp = {{"rule", rule}, {"name", name}, {"target", target}};

  // Before any client: the failure count is there, the up gauge is not.
  auto e = Parse(MetricsText());
  ASSERT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors);
  ASSERT_EQ(1u, e.Find("tarnwick_target_dial_failures_total", tcp).size());
  EXPECT_EQ(0, e.Find("tarnwick_target_dial_failures_total", tcp)[0]->value);
  EXPECT_TRUE(e.Find("tarnwick_target_up").empty());

  // One client: its dial fails, and the relay closes it.
  const int fd = tarnwick::testing::Connect(ports[0]);
  ASSERT_GE(fd, 0);
  char c;
  EXPECT_EQ(0, ::recv(fd, &c, 1, 0));
  ::close(fd);

  const auto m = server_->Fetch("GET", "/api/metrics", {{"Authorization", t}});
  e = Parse(m.body);
  ASSERT_TRUE(e.errors.empty()) << ::testing::PrintToString(e.errors) << m.body;
  ASSERT_EQ(1u, e.Find("tarnwick_target_dial_failures_total", tcp).size()) << m.body;
  EXPECT_EQ(1, e.Find("tarnwick_target_dial_failures_total", tcp)[0]->value);
  ASSERT_EQ(1u, e.Find("tarnwick_target_up", tcp).size()) << m.body;
  EXPECT_EQ(0, e.Find("tarnwick_target_up", tcp)[0]->value);
  for (const char* reason : {"limit", "list", "quota"}) {
    ASSERT_EQ(1u, e.Find("tarnwick_refused_total", {{"rule", rule}, {"reason", reason}}).size()) << reason;
  }
  // A UDP proxy has drops, no dials, and of the refusals only the quota's
  // (a client refused otherwise is a datagram dropped).
  const std::string udpRule = "udp@127.0.0.1:" + std::to_string(ports[1]) + "to" + target;
  EXPECT_EQ(base::kUDPDropLabels.size(), e.Find("tarnwick_udp_dropped_total", {{"rule", udpRule}}).size()) << m.body;
  for (const char* reason : {"queue_full", "cap", "targets_down"}) {
    EXPECT_EQ(1u, e.Find("tarnwick_udp_dropped_total", {{"rule", udpRule}, {"reason", reason}}).size()) << reason;
  }
  EXPECT_EQ(1u, e.Find("tarnwick_refused_total", {{"rule", udpRule}}).size()) << m.body;
  EXPECT_EQ(1u, e.Find("tarnwick_refused_total", {{"rule", udpRule}, {"reason", "quota"}}).size());
  EXPECT_TRUE(e.Find("tarnwick_target_dial_failures_total", {{"rule", udpRule}}).empty());
  EXPECT_TRUE(e.Find("tarnwick_udp_dropped_total", {{"rule", rule}}).empty());

  // The standard process families, in seconds and bytes.
  EXPECT_EQ("counter", e.type["process_cpu_seconds_total"]);
  for (const char* gauge : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                            "process_start_time_seconds", "tarnwick_build_info"}) {
    EXPECT_EQ("gauge", e.type[gauge]) << gauge;
    ASSERT_EQ(1u, e.Find(gauge).size()) << gauge;
  }
  const double now = static_cast<double>(std::time(nullptr));
  const double started = e.Find("process_start_time_seconds")[0]->value;
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 24 * 3600);  // a test binary that started today, in seconds
  EXPECT_GT(e.Find("process_resident_memory_bytes")[0]->value, 1 << 20);
  EXPECT_GT(e.Find("process_open_fds")[0]->value, 2);
  EXPECT_GE(e.Find("process_cpu_seconds_total")[0]->value, 0);
  const Sample* build = e.Find("tarnwick_build_info")[0];
  EXPECT_EQ(1, build->value);
  EXPECT_EQ(1u, build->labels.count("version"));
  EXPECT_EQ(1u, build->labels.count("commit"));
  // The older figures stay beside them.
  EXPECT_EQ(1u, e.Find("tarnwick_process_cpu_percent").size());
  EXPECT_EQ(1u, e.Find("tarnwick_process_resident_memory_bytes").size());
}

}  // namespace
}  // namespace tarnwick::web
