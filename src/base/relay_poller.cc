#include "base/relay_poller.h"

#include "base/engine.h"

namespace tarnwick::base {

uint64_t SlotTable::Attach(RelayEndpoint* e) {
  uint32_t slot;
  if (free_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.push_back({});
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  slots_[slot].endpoint = e;
  return (static_cast<uint64_t>(slots_[slot].gen) << 32) | (static_cast<uint64_t>(slot) << 1);
}

void SlotTable::Detach(uint64_t key) {
  const uint32_t slot = static_cast<uint32_t>(key >> 1) & 0x7fffffffu;
  slots_[slot].endpoint = nullptr;
  // 31 bits: the top bit of an event's data belongs to the engine.
  slots_[slot].gen = (slots_[slot].gen + 1) & 0x7fffffffu;
  free_.push_back(slot);
}

RelayPoller& RelayPoller::Of(int loop) {
  static std::vector<RelayPoller*>* all = [] {
    auto* v = new std::vector<RelayPoller*>();
    for (int i = 0; i < Engine::ThreadCount(); ++i) v->push_back(new RelayPoller(i));
    return v;
  }();
  return *(*all)[static_cast<size_t>(loop)];
}

RelayPoller::RelayPoller(int loop)
    : loop_(loop), loop_ref_(Engine::Loop(loop)), epfd_(loop_ref_.Epoll()) {
  loop_ref_.SetEventHandler(&RelayPoller::onEvents, this);
}

bool RelayPoller::ctl(int op, int fd, uint64_t data, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  return ::epoll_ctl(epfd_, op, fd, &ev) == 0;
}

void RelayPoller::onEvents(void* self, const epoll_event* events, int n) {
  auto* p = static_cast<RelayPoller*>(self);
  for (int k = 0; k < n; ++k) {
    const uint64_t data = events[k].data.u64;
    if (RelayEndpoint* e = p->slots_.Find(data & ~uint64_t{1})) {
      e->OnEvent(static_cast<int>(data & 1), events[k].events);
    }
  }
  if (p->afterBatch_.empty()) return;
  // Found by key: an endpoint that went during the batch is skipped.
  p->afterScratch_.swap(p->afterBatch_);
  for (const uint64_t key : p->afterScratch_) {
    if (RelayEndpoint* e = p->slots_.Find(key)) e->OnBatchEnd();
  }
  p->afterScratch_.clear();
}

PollWatch::PollWatch(int loop, int fd, uint32_t events, OnReady onReady)
    : poller_(RelayPoller::Of(loop)), fd_(fd), onReady_(std::move(onReady)) {
  key_ = poller_.Attach(this);
  added_ = poller_.Add(fd_, key_, events);
  if (!added_) {
    poller_.Detach(key_);
    key_ = 0;
  }
}

PollWatch::~PollWatch() { Release(); }

void PollWatch::Release() {
  if (!added_) return;
  added_ = false;
  poller_.Remove(fd_);
  poller_.Detach(key_);
  key_ = 0;
}

void PollWatch::OnEvent(int, uint32_t events) {
  if (added_) onReady_(events);  // may destroy this watch
}

}  // namespace tarnwick::base
