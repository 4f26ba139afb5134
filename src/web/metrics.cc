#include "web/metrics.h"

#include "base/descriptors.h"
#include "base/globals.h"
#include "base/proxy.h"
#include "config/ddns_task_list.h"
#include "core/format.h"
#include "rule/rule_list.h"
#include "web/api_stats.h"
#include "web/api_system.h"
#include "web/status_sampler.h"

namespace tarnwick::web {
namespace {

class Families {
 public:
  // Starts a family; the samples follow with Sample.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += core::Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    name_ = std::string(name);
  }
  void Sample(std::string_view labels, double value) {
    out_ += name_;
    if (!labels.empty()) out_ += "{" + std::string(labels) + "}";
    out_ += " " + number(value) + "\n";
  }
  std::string Take() { return std::move(out_); }

 private:
  static std::string number(double v) {
    if (v == static_cast<double>(static_cast<int64_t>(v))) {
      return core::Sprintf("%d", static_cast<int64_t>(v));
    }
    return core::Sprintf("%.4f", v);
  }
  std::string out_;
  std::string name_;
};

}  // namespace

std::string PrometheusLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string MetricsText() {
  Families f;
  auto ruleLabels = [](const rule::RelayRule& r) {
    return core::Sprintf("rule=\"%s\",name=\"%s\"", PrometheusLabel(r.MainConfigure), PrometheusLabel(r.Name));
  };
  // A switched-off rule shows only its on/off line: the reply grows with the
  // proxies that can carry traffic, not with every rule in the file.
  struct EnabledRule {
    std::string labels;
    std::vector<rule::RelayRuleProxyInfo> proxies;
    // The relay's own figures, in the same order (null: not built yet).
    std::vector<std::shared_ptr<const base::TCPUDPProxyCommonConf>> relays;
  };
  std::vector<EnabledRule> enabled;
  f.Family("tarnwick_rule_enabled", "gauge", "1 when the rule is switched on.");
  rule::VisitRelayRules([&](const rule::RelayRule& r) {
    std::string labels = ruleLabels(r);
    f.Sample(labels, r.IsEnable ? 1 : 0);
    if (!r.IsEnable) return;
    EnabledRule e{std::move(labels), rule::ProxyRows(r), {}};
    e.relays.resize(e.proxies.size());
    if (r.proxyList && r.proxyList->size() == e.proxies.size()) {
      for (size_t i = 0; i < e.proxies.size(); ++i) {
        e.relays[i] = std::dynamic_pointer_cast<const base::TCPUDPProxyCommonConf>((*r.proxyList)[i]);
      }
    }
    enabled.push_back(std::move(e));
  });

  struct Counter {
    const char* name;
    const char* type;
    const char* help;
    int64_t rule::RelayRuleProxyInfo::*field;
  };
  const Counter counters[] = {
      {"tarnwick_proxy_traffic_in_bytes_total", "counter", "Bytes counted as TrafficIn by the proxy.",
       &rule::RelayRuleProxyInfo::TrafficIn},
      {"tarnwick_proxy_traffic_out_bytes_total", "counter", "Bytes counted as TrafficOut by the proxy.",
       &rule::RelayRuleProxyInfo::TrafficOut},
      {"tarnwick_proxy_connections", "gauge", "Current connections of the proxy.",
       &rule::RelayRuleProxyInfo::CurrentConnections},
  };
  for (const auto& c : counters) {
    f.Family(c.name, c.type, c.help);
    for (const auto& r : enabled) {
      for (const auto& p : r.proxies) {
        f.Sample(r.labels + ",proxy=\"" + PrometheusLabel(p.Proxy) + "\"", static_cast<double>(p.*c.field));
      }
    }
  }
  f.Family("tarnwick_proxy_listening", "gauge", "1 while the proxy's listener is open.");
  for (const auto& r : enabled) {
    for (const auto& p : r.proxies) {
      f.Sample(r.labels + ",proxy=\"" + PrometheusLabel(p.Proxy) + "\"", p.Listening ? 1 : 0);
    }
  }

  // The relay's own figures: dial results per target and refusals for TCP
  // proxies, drops by reason for UDP ones.
  auto eachRelay = [&](bool udp, const auto& visit) {
    for (const auto& r : enabled) {
      for (size_t i = 0; i < r.proxies.size(); ++i) {
        const auto& relay = r.relays[i];
        if (!relay || relay->GetProxyType().starts_with("udp") != udp) continue;
        visit(r.labels + ",proxy=\"" + PrometheusLabel(r.proxies[i].Proxy) + "\"", *relay);
      }
    }
  };
  auto targetLabels = [](const std::string& labels, const base::TCPUDPProxyCommonConf& p, size_t t) {
    return labels + ",target=\"" + PrometheusLabel(p.TargetText(t)) + "\"";
  };
  f.Family("tarnwick_target_up", "gauge",
           "1 when the last TCP dial of the target worked, 0 when it failed; absent before the first dial.");
  eachRelay(false, [&](const std::string& labels, const base::TCPUDPProxyCommonConf& p) {
    const base::RelayFigures& fig = p.Figures();
    for (size_t t = 0; t < fig.Targets(); ++t) {
      if (const int last = fig.LastDial(t); last >= 0) f.Sample(targetLabels(labels, p, t), last);
    }
  });
  f.Family("tarnwick_target_dial_failures_total", "counter",
           "TCP dials of the target that failed (lookup, connect or descriptor shortage).");
  eachRelay(false, [&](const std::string& labels, const base::TCPUDPProxyCommonConf& p) {
    const base::RelayFigures& fig = p.Figures();
    for (size_t t = 0; t < fig.Targets(); ++t) {
      f.Sample(targetLabels(labels, p, t), static_cast<double>(fig.DialFailures(t)));
    }
  });
  f.Family("tarnwick_refused_total", "counter",
           "New clients turned away, by reason: limit (connection limits), list (safe mode), "
           "quota (the rule's traffic quota is used up; TCP connections and UDP clients).");
  eachRelay(false, [&](const std::string& labels, const base::TCPUDPProxyCommonConf& p) {
    for (size_t k = 0; k < base::kRefusalLabels.size(); ++k) {
      f.Sample(labels + ",reason=\"" + base::kRefusalLabels[k] + "\"",
               static_cast<double>(p.Figures().Refused(static_cast<base::Refusal>(k))));
    }
    f.Sample(labels + ",reason=\"quota\"", static_cast<double>(p.GetQuotaRefused()));
  });
  // A UDP client is refused as a datagram dropped (tarnwick_udp_dropped_total)
  // except for the quota, whose refusals are the rule's, whatever the protocol.
  eachRelay(true, [&](const std::string& labels, const base::TCPUDPProxyCommonConf& p) {
    f.Sample(labels + ",reason=\"quota\"", static_cast<double>(p.GetQuotaRefused()));
  });
  f.Family("tarnwick_udp_dropped_total", "counter", "UDP datagrams not passed on, by reason.");
  eachRelay(true, [&](const std::string& labels, const base::TCPUDPProxyCommonConf& p) {
    for (size_t k = 0; k < base::kUDPDropLabels.size(); ++k) {
      f.Sample(labels + ",reason=\"" + base::kUDPDropLabels[k] + "\"",
               static_cast<double>(p.Figures().UDPDropped(static_cast<base::UDPDrop>(k))));
    }
  });

  f.Family("tarnwick_connections", "gauge", "Current relayed connections of the process.");
  f.Sample("", static_cast<double>(base::globalCurrentConnections.load()));
  f.Family("tarnwick_connections_max", "gauge", "The process-wide connection limit.");
  f.Sample("", static_cast<double>(base::globalMaxConnections.load()));

  f.Family("tarnwick_process_resident_memory_bytes", "gauge", "Resident memory of the process.");
  f.Sample("", static_cast<double>(GetCurrentProcessMem()));
  f.Family("tarnwick_process_cpu_percent", "gauge", "CPU use of the process since it started, in percent.");
  f.Sample("", GetCurrentProcessCPUPrecent());
  // The standard process families, under the names and units every
  // Prometheus dashboard expects.
  if (const auto t = GetProcessTimes()) {
    f.Family("process_cpu_seconds_total", "counter", "CPU time of the process, user and system, in seconds.");
    f.Sample("", t->cpuSeconds);
    f.Family("process_start_time_seconds", "gauge", "When the process started, in seconds since the Unix epoch.");
    f.Sample("", t->startTimeSeconds);
  }
  f.Family("process_resident_memory_bytes", "gauge", "Resident memory of the process in bytes.");
  f.Sample("", static_cast<double>(GetCurrentProcessMem()));
  if (const auto fds = CountOpenDescriptors()) {
    f.Family("process_open_fds", "gauge", "Descriptors open in the process.");
    f.Sample("", static_cast<double>(*fds));
  }
  if (const long limit = base::DescriptorLimit(); limit > 0) {
    f.Family("process_max_fds", "gauge", "The process's soft limit of open descriptors.");
    f.Sample("", static_cast<double>(limit));
  }
  f.Family("tarnwick_build_info", "gauge", "Always 1; the labels name the running build.");
  f.Sample(core::Sprintf("version=\"%s\",commit=\"%s\"", PrometheusLabel(Version()), PrometheusLabel(BuildCommit())),
           1);

  if (const auto s = LatestStatusSample()) {
    f.Family("tarnwick_host_cpu_percent", "gauge", "CPU use of the host over the last sampling period, in percent.");
    f.Sample("", s->hostCPU);
    f.Family("tarnwick_host_memory_total_bytes", "gauge", "Physical memory of the host.");
    f.Sample("", static_cast<double>(s->memory.total));
    f.Family("tarnwick_host_memory_used_bytes", "gauge", "Used physical memory of the host.");
    f.Sample("", static_cast<double>(s->memory.used));
  }

  // One sample per status a domain can end a pass with, 1 for the one it
  // ended the task's last pass with (all 0 while the pass left it unset).
  // The AAAA records of a dual-stack task get a "type" label of their own
  // ("AAAA"); every other series keeps the labels it always had.
  f.Family("tarnwick_ddns_domain_status", "gauge",
           "1 for the status the domain ended its task's last DNS update pass with.");
  for (const auto& t : config::GetDDNSTaskList()) {
    const auto samples = [&](const config::Domains& info, const std::string& more) {
      if (!info.IpDomains) return;  // no pass yet
      for (const auto& d : *info.IpDomains) {
        const std::string labels = core::Sprintf("task=\"%s\",key=\"%s\",domain=\"%s\"", PrometheusLabel(t.TaskName),
                                                 PrometheusLabel(t.TaskKey), PrometheusLabel(d.String())) +
                                   more;
        for (const char* status : {config::kUpdatedStatus, config::kUpdateNoChangeStatus, config::kUpdateFailStatus}) {
          f.Sample(labels + ",status=\"" + status + "\"", d.UpdateStatus == status ? 1 : 0);
        }
      }
    };
    samples(t.DomainsInfo, "");
    if (t.IPv6DomainsInfo) samples(*t.IPv6DomainsInfo, ",type=\"AAAA\"");
  }
  return f.Take();
}

Reply metrics(const Request&) {
  return Reply::Raw(200, "text/plain; version=0.0.4; charset=utf-8", MetricsText());
}

}  // namespace tarnwick::web
