// How relay sockets join a loop. Each loop has one RelayPoller over the
// epoll set the loop thread blocks in (RelayLoop::Epoll); every relay socket
// sits in it directly, edge-triggered: a TCP connection's two sockets, a UDP
// worker's listening socket and each of its client mappings' target sockets.
// An event goes straight to its endpoint: no nested sets, no per-wait
// operation objects, no re-registration, a few hundred bytes per idle
// connection. Registrations leave the set by being closed. The relay's
// slower paths (listening sockets, a PROXY header being read, health
// probes, short-mode replies) join the same way, through a PollWatch.
//
// An event's data is a slot key, (generation << 32) | (slot << 1) | sock,
// so an event for an endpoint that has gone, or for a socket it has
// replaced, finds nothing: Detach() bumps the slot's generation.
//
// The events of one epoll_wait are dispatched one by one; an endpoint that
// gathers work over them (a UDP worker's replies, sent in one sendmmsg)
// asks with AfterBatch() to be called once the whole batch has been.
//
// Everything here runs on the loop's own thread, except Of(), which any
// thread may call.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <vector>

#include <functional>

#include "base/relay_loop.h"

namespace tarnwick::base {

class RelayEndpoint {
 public:
  // sock: the low bit of the registration's data (TCP: 0 client, 1 target).
  virtual void OnEvent(int sock, uint32_t events) = 0;
  // After the batch of events in which the endpoint called AfterBatch().
  virtual void OnBatchEnd() {}

 protected:
  ~RelayEndpoint() = default;
};

// Slot numbers with generations; pure, so that the rule "a late event never
// reaches a new endpoint" can be shown on its own.
class SlotTable {
 public:
  uint64_t Attach(RelayEndpoint* e);
  void Detach(uint64_t key);
  // The endpoint of a key, null when its slot has been detached since.
  RelayEndpoint* Find(uint64_t key) const {
    const uint32_t slot = static_cast<uint32_t>(key >> 1) & 0x7fffffffu;
    if (slot >= slots_.size()) return nullptr;
    const Slot& s = slots_[slot];
    return s.gen == static_cast<uint32_t>(key >> 32) ? s.endpoint : nullptr;
  }
  size_t Live() const { return slots_.size() - free_.size(); }

 private:
  struct Slot {
    RelayEndpoint* endpoint = nullptr;
    uint32_t gen = 0;
  };
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
};

class RelayPoller {
 public:
  // Loop i's poller, made on first use and never destroyed.
  static RelayPoller& Of(int loop);

  RelayLoop& relayLoop() { return loop_ref_; }
  int loop() const { return loop_; }

  uint64_t Attach(RelayEndpoint* e) { return slots_.Attach(e); }
  void Detach(uint64_t key) { slots_.Detach(key); }
  RelayEndpoint* Find(uint64_t key) const { return slots_.Find(key); }

  // A relay socket: input, output and peer shutdown, edge-triggered.
  bool AddStream(int fd, uint64_t data) { return ctl(EPOLL_CTL_ADD, fd, data, kStreamEvents); }
  void ModifyStream(int fd, uint64_t data) { ctl(EPOLL_CTL_MOD, fd, data, kStreamEvents); }
  // A relay socket whose data the kernel moves (base/sockmap.h): only its
  // end of stream and errors, so its messages wake nobody.
  void WatchStreamEnd(int fd, uint64_t data) { ctl(EPOLL_CTL_MOD, fd, data, EPOLLRDHUP | EPOLLET); }
  // A UDP socket: input, edge-triggered (errors are always reported); with
  // output on, also room to send, for a socket that was full.
  bool AddDatagram(int fd, uint64_t data) { return ctl(EPOLL_CTL_ADD, fd, data, kDatagramEvents); }
  void WatchDatagramOutput(int fd, uint64_t data, bool on) {
    ctl(EPOLL_CTL_MOD, fd, data, kDatagramEvents | (on ? EPOLLOUT : 0u));
  }
  // Other descriptors, with the events asked for (level-triggered unless
  // EPOLLET is among them); Remove takes one out without closing it.
  bool Add(int fd, uint64_t data, uint32_t events) { return ctl(EPOLL_CTL_ADD, fd, data, events); }
  void Remove(int fd) { ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }

  // Calls the endpoint of `key` (if still attached then) once the current
  // batch of events has been dispatched; the endpoint asks at most once per
  // batch. Only while an event of the batch is being handled.
  void AfterBatch(uint64_t key) { afterBatch_.push_back(key); }

 private:
  static constexpr uint32_t kStreamEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  static constexpr uint32_t kDatagramEvents = EPOLLIN | EPOLLET;
  explicit RelayPoller(int loop);
  bool ctl(int op, int fd, uint64_t data, uint32_t events);
  // A batch of events from the loop's epoll set, on the loop's thread.
  static void onEvents(void* self, const epoll_event* events, int n);

  const int loop_;
  RelayLoop& loop_ref_;
  const int epfd_;
  SlotTable slots_;
  std::vector<uint64_t> afterBatch_;
  std::vector<uint64_t> afterScratch_;
};

// One descriptor watched for a callback on loop `loop`'s thread, for as
// long as the watch lives (it leaves the set, unclosed, when it goes). For
// the paths that are not a relayed connection's: a listening socket, a
// PROXY header being read, a health probe, a short-mode reply.
class PollWatch final : public RelayEndpoint {
 public:
  using OnReady = std::function<void(uint32_t events)>;
  // Adds fd with `events` (see RelayPoller::Add); ok() says whether it joined.
  PollWatch(int loop, int fd, uint32_t events, OnReady onReady);
  ~PollWatch();
  PollWatch(const PollWatch&) = delete;
  PollWatch& operator=(const PollWatch&) = delete;
  bool ok() const { return added_; }
  // Out of the set now; no callback after this.
  void Release();

 private:
  void OnEvent(int sock, uint32_t events) override;

  RelayPoller& poller_;
  const int fd_;
  uint64_t key_ = 0;
  bool added_ = false;
  OnReady onReady_;
};

}  // namespace tarnwick::base
