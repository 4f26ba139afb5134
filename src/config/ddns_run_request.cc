#include "config/ddns_run_request.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>

#include "core/thread_annotations.h"

namespace tarnwick::config {
namespace {

struct RunQueue {
  core::Mutex mu;
  std::condition_variable_any queued;  // a request was added
  std::condition_variable_any served;  // a request was answered
  uint64_t nextTicket GUARDED_BY(mu) = 1;
  std::deque<DDNSRunRequest> pending GUARDED_BY(mu);
  // Outcomes not yet collected, by ticket; a requester that gave up leaves
  // its outcome behind, so it is dropped at once instead.
  std::map<uint64_t, core::Status> outcomes GUARDED_BY(mu);
  std::set<uint64_t> waiting GUARDED_BY(mu);
};

RunQueue& queue() {
  static RunQueue* q = new RunQueue;  // the loop may still use it at exit
  return *q;
}

}  // namespace

core::Status RequestDDNSTaskRun(const std::string& key, std::chrono::nanoseconds wait) {
  RunQueue& q = queue();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  core::MutexLock lock(q.mu);
  const uint64_t ticket = q.nextTicket++;
  q.pending.push_back({ticket, key});
  q.waiting.insert(ticket);
  q.queued.notify_all();
  for (;;) {
    if (auto it = q.outcomes.find(ticket); it != q.outcomes.end()) {
      core::Status st = std::move(it->second);
      q.outcomes.erase(it);
      q.waiting.erase(ticket);
      return st;
    }
    if (q.served.wait_until(q.mu, deadline) == std::cv_status::timeout && !q.outcomes.contains(ticket)) {
      q.waiting.erase(ticket);
      return core::Error(kErrDDNSRunQueued, "DDNS任务已排队,将在当前的更新结束后运行");
    }
  }
}

std::optional<DDNSRunRequest> WaitForDDNSRunRequest(std::chrono::steady_clock::time_point deadline) {
  RunQueue& q = queue();
  core::MutexLock lock(q.mu);
  while (q.pending.empty()) {
    if (q.queued.wait_until(q.mu, deadline) == std::cv_status::timeout && q.pending.empty()) return std::nullopt;
  }
  DDNSRunRequest r = std::move(q.pending.front());
  q.pending.pop_front();
  return r;
}

void DDNSRunRequestDone(uint64_t ticket, core::Status outcome) {
  RunQueue& q = queue();
  core::MutexLock lock(q.mu);
  if (!q.waiting.contains(ticket)) return;
  q.outcomes[ticket] = std::move(outcome);
  q.served.notify_all();
}

}  // namespace tarnwick::config
