#include "web/traffic_history.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "rule/rule_list.h"

namespace tarnwick::web {
namespace {

std::once_flag started;
std::atomic<int64_t> stepMillis{5000};

void push(std::deque<int64_t>& d, int64_t v, size_t cap) {
  d.push_back(v);
  while (d.size() > cap) d.pop_front();
}

boost::json::array toArray(const std::deque<int64_t>& d) {
  boost::json::array a;
  a.reserve(d.size());
  for (int64_t v : d) a.emplace_back(v);
  return a;
}

std::map<std::string, TrafficHistory::Totals> currentTotals() {
  std::map<std::string, TrafficHistory::Totals> out;
  const rule::RelayRuleListing listing = rule::GetRelayRuleList();
  for (const auto& [key, rows] : listing.ProxyInfo) {
    TrafficHistory::Totals t;
    for (const auto& p : rows) {
      t.in += p.TrafficIn;
      t.out += p.TrafficOut;
      t.conns += p.CurrentConnections;
    }
    out[key] = t;
  }
  return out;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TrafficHistory::Add(int64_t unixSeconds, const std::map<std::string, Totals>& totals) {
  core::MutexLock lock(mutex_);
  end_ = unixSeconds;
  for (auto it = rules_.begin(); it != rules_.end();) {
    it = totals.count(it->first) ? std::next(it) : rules_.erase(it);
  }
  for (const auto& [key, now] : totals) {
    auto [it, fresh] = rules_.try_emplace(key);
    Series& s = it->second;
    if (!fresh) {
      const auto delta = [](int64_t before, int64_t after) { return after >= before ? after - before : after; };
      push(s.in, delta(s.last.in, now.in), steps_);
      push(s.out, delta(s.last.out, now.out), steps_);
      push(s.conns, now.conns, steps_);
    }
    s.last = now;
  }
}

boost::json::object TrafficHistory::ToJson(int stepSeconds) const {
  core::MutexLock lock(mutex_);
  boost::json::object rules;
  for (const auto& [key, s] : rules_) {
    rules[key] = boost::json::object{{"conn", toArray(s.conns)}, {"in", toArray(s.in)}, {"out", toArray(s.out)}};
  }
  return boost::json::object{{"end", end_}, {"rules", std::move(rules)}, {"step", stepSeconds}};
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
        GlobalTrafficHistory().Add(nowSeconds(), currentTotals());
        std::this_thread::sleep_for(step);
      }
    }).detach();
  });
}

Reply rulehistory(const Request&) {
  const int step = static_cast<int>(std::max<int64_t>(1, stepMillis.load() / 1000));
  return Reply::Ret(0).With("data", GlobalTrafficHistory().ToJson(step));
}

}  // namespace tarnwick::web
