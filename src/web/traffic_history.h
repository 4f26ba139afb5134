// A short history of each switched-on rule's traffic, kept by the daemon so
// the rules page has full charts on first paint and after a reload: every
// step (5 s) the bytes each rule moved in that step and its connections at
// the end of it, for the last 120 steps (10 minutes, about 3 KB per rule
// once it has moved something; a rule that has seen no traffic and no
// connection keeps only a count of its empty steps). A switched-off rule
// has no series; it starts one when it is switched on.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <vector>
#include <map>
#include <string>

#include "core/thread_annotations.h"
#include "web/http.h"

namespace tarnwick::web {

class TrafficHistory {
 public:
  struct Totals {
    int64_t in = 0;
    int64_t out = 0;
    int64_t conns = 0;
  };

  explicit TrafficHistory(size_t steps = 120) : steps_(steps) {}

  // One step: the rules' counter totals now, keyed by rule string. A rule
  // seen for the first time starts its series with the next step; a rule no
  // longer there is forgotten. A counter that went down (the rule was
  // replaced and its proxies started afresh) counts from zero.
  void Add(int64_t unixSeconds, const std::map<std::string, Totals>& totals);

  // {"end": the time of the newest step, "rules": {rule: {"conn": [...],
  //  "in": [...], "out": [...]}}, "step": seconds}; oldest first, the newest
  // entries of all series at "end".
  boost::json::object ToJson(int stepSeconds) const;

  // The same steps summed over all rules, for a figure of the whole relay:
  // {"conn": [...], "end", "in": [...], "out": [...], "step", "top": the
  // `top` rules that moved most in the newest step, busiest first, each
  // {"conn", "in", "name", "out", "rule"} with that step's figures}. Series
  // are aligned at "end"; a rule younger than the window adds nothing to
  // the steps before its first one. `names` gives each rule's name.
  boost::json::object TotalJson(int stepSeconds, size_t top,
                                const std::map<std::string, std::string>& names) const;

  // Bytes of the rings held (the figure an idle rule does not add to).
  size_t RingBytes() const;

 private:
  // The newest `steps_` points in a ring: `next` is where the next one goes
  // once the ring is full. Until a step has something in it the series
  // holds no ring, only the number of its empty steps (at most `steps_`).
  struct Series {
    Totals last;
    std::vector<Totals> points;  // in/out: bytes in the step; conns: at its end
    size_t next = 0;
    size_t empty = 0;  // steps with nothing in them, while `points` is empty
  };
  const size_t steps_;
  mutable core::Mutex mutex_;
  std::map<std::string, Series> rules_ GUARDED_BY(mutex_);
  int64_t end_ = 0;
};

// What the sampler records each step: the counter totals of every
// switched-on rule, keyed by rule string (switched-off rules have none).
std::map<std::string, TrafficHistory::Totals> CurrentRuleTotals();

// The process-wide history and its sampler thread (started once by the
// admin server; later calls change nothing).
void StartTrafficHistory(std::chrono::milliseconds step = std::chrono::seconds(5));
TrafficHistory& GlobalTrafficHistory();

Reply rulehistory(const Request& req);       // GET "/api/rule/history"
Reply rulehistorytotal(const Request& req);  // GET "/api/rule/history/total"

}  // namespace tarnwick::web
