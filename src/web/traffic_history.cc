#include "web/traffic_history.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "rule/rule_list.h"

namespace tarnwick::web {
namespace {

std::once_flag started;
std::atomic<int64_t> stepMillis{5000};

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Read without copying the rule records.
std::map<std::string, TrafficHistory::Totals> CurrentRuleTotals() {
  std::map<std::string, TrafficHistory::Totals> out;
  rule::VisitRelayRules([&](const rule::RelayRule& r) {
    if (!r.IsEnable) return;
    TrafficHistory::Totals t;
    if (r.proxyList) {
      for (const auto& p : *r.proxyList) {
        t.in += p->GetTrafficIn();
        t.out += p->GetTrafficOut();
        t.conns += p->GetCurrentConnections();
      }
    }
    out[r.MainConfigure] = t;
  });
  return out;
}

void TrafficHistory::Add(int64_t unixSeconds, const std::map<std::string, Totals>& totals) {
  core::MutexLock lock(mutex_);
  end_ = unixSeconds;
  for (auto it = rules_.begin(); it != rules_.end();) {
    it = totals.count(it->first) ? std::next(it) : rules_.erase(it);
  }
  for (const auto& [key, now] : totals) {
    auto [it, fresh] = rules_.try_emplace(key);
    Series& s = it->second;
    if (!fresh && steps_ > 0) {
      const auto delta = [](int64_t before, int64_t after) { return after >= before ? after - before : after; };
      const Totals point{delta(s.last.in, now.in), delta(s.last.out, now.out), now.conns};
      const bool nothing = point.in == 0 && point.out == 0 && point.conns == 0;
      if (s.points.empty() && nothing) {
        s.empty = std::min(s.empty + 1, steps_);
      } else if (s.points.size() < steps_) {
        if (s.points.empty()) {
          // The first step with something in it: the ring, with the empty
          // steps before it as its oldest points.
          s.points.reserve(steps_);
          s.points.assign(s.empty, Totals{});
          s.empty = 0;
        }
        if (s.points.size() < steps_) {
          s.points.push_back(point);
        } else {
          s.points[s.next] = point;
          s.next = (s.next + 1) % steps_;
        }
      } else {
        s.points[s.next] = point;
        s.next = (s.next + 1) % steps_;
      }
    }
    s.last = now;
  }
}

boost::json::object TrafficHistory::ToJson(int stepSeconds) const {
  core::MutexLock lock(mutex_);
  boost::json::object rules;
  for (const auto& [key, s] : rules_) {
    boost::json::array in, out, conns;
    const size_t n = s.points.empty() ? s.empty : s.points.size();
    in.reserve(n);
    out.reserve(n);
    conns.reserve(n);
    for (size_t i = 0; i < s.empty; ++i) {
      in.emplace_back(0);
      out.emplace_back(0);
      conns.emplace_back(0);
    }
    // Oldest first: from the ring's next slot round to the one before it.
    for (size_t i = 0; i < s.points.size(); ++i) {
      const Totals& p = s.points[(s.next + i) % s.points.size()];
      in.emplace_back(p.in);
      out.emplace_back(p.out);
      conns.emplace_back(p.conns);
    }
    rules[key] = boost::json::object{{"conn", std::move(conns)}, {"in", std::move(in)}, {"out", std::move(out)}};
  }
  return boost::json::object{{"end", end_}, {"rules", std::move(rules)}, {"step", stepSeconds}};
}

boost::json::object TrafficHistory::TotalJson(int stepSeconds, size_t top,
                                             const std::map<std::string, std::string>& names) const {
  core::MutexLock lock(mutex_);
  size_t width = 0;
  for (const auto& [key, s] : rules_) width = std::max(width, s.points.empty() ? s.empty : s.points.size());
  std::vector<Totals> sum(width);
  struct Busy {
    const std::string* key;
    Totals newest;
  };
  std::vector<Busy> busy;
  for (const auto& [key, s] : rules_) {
    const size_t n = s.points.size();
    if (n == 0) continue;  // only empty steps: nothing to add
    // Oldest first, the newest point at the last place of `sum`.
    for (size_t i = 0; i < n; ++i) {
      const Totals& p = s.points[(s.next + i) % n];
      Totals& into = sum[width - n + i];
      into.in += p.in;
      into.out += p.out;
      into.conns += p.conns;
    }
    const Totals& newest = s.points[(s.next + n - 1) % n];
    if (newest.in + newest.out > 0 || newest.conns > 0) busy.push_back({&key, newest});
  }
  // Busiest by bytes, then by connections; equal ones in rule-string order
  // (the map's), so the list does not flicker between polls.
  std::stable_sort(busy.begin(), busy.end(), [](const Busy& a, const Busy& b) {
    const int64_t ba = a.newest.in + a.newest.out;
    const int64_t bb = b.newest.in + b.newest.out;
    return ba != bb ? ba > bb : a.newest.conns > b.newest.conns;
  });
  if (busy.size() > top) busy.resize(top);
  boost::json::array in, out, conns, leaders;
  for (const Totals& t : sum) {
    in.emplace_back(t.in);
    out.emplace_back(t.out);
    conns.emplace_back(t.conns);
  }
  for (const Busy& b : busy) {
    const auto name = names.find(*b.key);
    leaders.emplace_back(boost::json::object{{"conn", b.newest.conns},
                                             {"in", b.newest.in},
                                             {"name", name == names.end() ? "" : name->second},
                                             {"out", b.newest.out},
                                             {"rule", *b.key}});
  }
  return boost::json::object{{"conn", std::move(conns)}, {"end", end_},         {"in", std::move(in)},
                             {"out", std::move(out)},    {"step", stepSeconds}, {"top", std::move(leaders)}};
}

size_t TrafficHistory::RingBytes() const {
  core::MutexLock lock(mutex_);
  size_t bytes = 0;
  for (const auto& [key, s] : rules_) bytes += s.points.capacity() * sizeof(Totals);
  return bytes;
}

TrafficHistory& GlobalTrafficHistory() {
  static TrafficHistory history;
  return history;
}

void StartTrafficHistory(std::chrono::milliseconds step) {
  std::call_once(started, [step] {
    stepMillis.store(step.count());
    std::thread([step] {
      for (;;) {
        GlobalTrafficHistory().Add(nowSeconds(), CurrentRuleTotals());
        std::this_thread::sleep_for(step);
      }
    }).detach();
  });
}

namespace {
int stepSeconds() { return static_cast<int>(std::max<int64_t>(1, stepMillis.load() / 1000)); }
}  // namespace

Reply rulehistory(const Request&) { return Reply::Ret(0).With("data", GlobalTrafficHistory().ToJson(stepSeconds())); }

// The overview's figure: a few hundred numbers however many rules there are.
Reply rulehistorytotal(const Request&) {
  constexpr size_t kTop = 5;
  std::map<std::string, std::string> names;
  rule::VisitRelayRules([&](const rule::RelayRule& r) {
    if (r.IsEnable) names[r.MainConfigure] = r.Name;
  });
  return Reply::Ret(0).With("data", GlobalTrafficHistory().TotalJson(stepSeconds(), kTop, names));
}

}  // namespace tarnwick::web
