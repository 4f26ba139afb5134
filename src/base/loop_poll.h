// When a relay loop (relay_loop.h) polls its set before it blocks, and for how long.
//
// A relay loop that runs out of work sleeps in epoll_wait, and the next
// message pays for that sleep twice: the kernel's wake-up of the loop
// thread (most of a relayed message's latency on shared vCPUs) and the
// loop's own schedule-out and -in. Polling the set for a few tens of
// microseconds first avoids both whenever the next event comes that soon,
// as it does in request/response traffic. The spin adapts: it starts when a
// blocking wait came back within the cap (a poll that long would have caught
// it), doubles on each such wait up to the cap, and halves when a wait slept
// longer, so an idle loop ends up blocking at once.
//
// The judgement: a poll costs the CPU it spins, and a catch saves about
// the CPU of the sleep and wake-up it avoided (kSleepCostNs, measured on
// the relay's loops). Polls are judged in windows of 64: a window whose
// spin cost more than its catches saved halves the spin, and two such
// windows in a row stop polling for a back-off that doubles with each
// failed try (10 ms up to 1 s) and falls back to its first length after a
// window that paid. So polling goes on where the next event mostly comes
// within a few microseconds (many clients on a loop, a burst of
// datagrams) and stops where it comes late: where it costs CPU for latency
// alone (a lone request/response peer that sleeps in between), and, as
// the brake, where whoever sends the next event shares the loop's CPU (a
// one-core board, a busy two-core one). There the spin keeps it from
// running, the poll runs out or loses the CPU to it (a gap between two
// polls), and the blocking wait after it returns at once, which the
// doubling rule alone would read as "spin longer". A thread allowed on one
// CPU only never polls (the loop reads its affinity at start, after each
// window and at least once a second).
//
// Pure decisions on times the caller passes in (CLOCK_MONOTONIC ns); the
// loop makes the system calls. Updated by the loop's thread only; Stats()
// may be read from any thread (relaxed counters, a snapshot that may be a
// poll behind).
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwick::base {

struct LoopPollStats {
  uint64_t polls = 0;     // waits that polled before blocking
  uint64_t caught = 0;    // of those, polls that found events
  uint64_t ranOut = 0;    // polls that found nothing or lost the CPU
  uint64_t backOffs = 0;  // times polling was stopped by the brake
  int64_t spinNs = 0;     // spin of the next wait (0: it blocks at once)
  bool oneCpu = false;    // the thread may run on one CPU only: no polling
  bool backedOff = false; // in a back-off: no polling until it ends
};

class LoopPoll {
 public:
  static constexpr int64_t kCapNs = 50'000;
  static constexpr int64_t kFirstSpinNs = 10'000;
  static constexpr int64_t kMinSpinNs = 5'000;  // below: no spin
  // A gap this long between two polls means another task had the CPU.
  static constexpr int64_t kLostCpuNs = 20'000;
  // What a catch saves: this thread's CPU for a sleep in epoll_wait and
  // its wake-up (8-19 µs on the KVM guest the relay was measured on, with
  // its load).
  static constexpr int64_t kSleepCostNs = 15'000;
  static constexpr int kWindow = 64;  // polls per judgement
  static constexpr int kStrikes = 2;  // failed windows in a row: back-off
  static constexpr int64_t kFirstBackOffNs = 10'000'000;
  static constexpr int64_t kMaxBackOffNs = 1'000'000'000;
  static constexpr int64_t kAffinityEveryNs = 1'000'000'000;

  // How long to poll before the blocking wait that would begin at `now`;
  // 0: block at once.
  int64_t SpinNs(int64_t now) const;
  // A poll that began a wait ended at `now` after spinning `spentNs`: it
  // found events (`caught`) or ran out; `lostCpu` when another task ran on
  // the CPU during it. Not for a poll whose first look found events: those
  // would not have slept.
  void Polled(bool caught, bool lostCpu, int64_t spentNs, int64_t now);
  // A blocking wait returned, `events` or not, `waitedNs` after the wait
  // (with its poll, if any) began.
  void Blocked(bool events, int64_t waitedNs, int64_t now);
  // The thread's affinity is due for a look at `now`.
  bool AffinityDue(int64_t now) const { return now >= nextAffinity_; }
  void SetCpus(int cpus, int64_t now);

  LoopPollStats Stats(int64_t now) const;

 private:
  static void bump(std::atomic<uint64_t>& c) {
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  void setSpin(int64_t ns) { spin_.store(ns, std::memory_order_relaxed); }
  int64_t spin() const { return spin_.load(std::memory_order_relaxed); }
  void halve() { setSpin(spin() / 2 < kMinSpinNs ? 0 : spin() / 2); }

  std::atomic<int64_t> spin_{0};
  std::atomic<bool> oneCpu_{false};
  std::atomic<int64_t> backOffUntil_{0};
  std::atomic<uint64_t> polls_{0}, caught_{0}, ranOut_{0}, backOffs_{0};
  int winPolls_ = 0;
  int winCaught_ = 0;
  int64_t winSpentNs_ = 0;
  int strikes_ = 0;
  int64_t backOffNs_ = kFirstBackOffNs;
  int64_t nextAffinity_ = 0;
};

// Bulk flows on the calling loop thread: TCP directions that move full
// buffers per wake-up (tcp_conn.cc). While any runs, the loop blocks without
// polling: a stream's bytes pile up while the loop sleeps, so each wake-up
// moves more, while polling catches them in small batches and spends the
// CPU the sleep would have saved (measured: about a third more relay CPU
// per gigabyte for one stream). Loop thread only.
int LoopBulkFlows();

// Marks one flow as bulk on the loop thread that owns it; unmarks on
// destruction (on the same thread).
class LoopBulkMark {
 public:
  LoopBulkMark() = default;
  LoopBulkMark(const LoopBulkMark&) = delete;
  LoopBulkMark& operator=(const LoopBulkMark&) = delete;
  ~LoopBulkMark() { Set(false); }
  void Set(bool on);
  explicit operator bool() const { return on_; }

 private:
  bool on_ = false;
};

}  // namespace tarnwick::base
