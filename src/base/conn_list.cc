#include "base/conn_list.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "base/address.h"
#include "base/engine.h"
#include "base/loop_jobs.h"
#include "core/log.h"

namespace tarnwick::base {

// One loop's entries; only that loop's thread touches it.
struct ConnListAccess {
  struct LoopList {
    ListedConn* head = nullptr;
    uint64_t nextSeq = 1;
  };

  static LoopList& Of(int loop) {
    static std::vector<LoopList>* all = new std::vector<LoopList>(static_cast<size_t>(Engine::ThreadCount()));
    return (*all)[static_cast<size_t>(loop)];
  }

  // A copy of the plain fields; the texts come later, off the loop.
  struct Copied {
    uint64_t id;
    const TCPUDPProxyCommonConf* owner;
    bool udp;
    int loop;
    ConnFields f;
  };

  static void copy(const ListedConn& c, std::vector<Copied>& out) {
    Copied& k = out.emplace_back();
    k.id = c.id_;
    k.owner = c.owner_;
    k.udp = c.udp_;
    k.loop = c.loop_;
    c.DescribeConn(k.f);
  }

  static std::vector<Copied> copyLoop(int loop,
                                      const std::unordered_set<const TCPUDPProxyCommonConf*>& wanted) {
    std::vector<Copied> out;
    for (const ListedConn* c = Of(loop).head; c != nullptr; c = c->next_) {
      if (wanted.contains(c->owner_)) copy(*c, out);
    }
    return out;
  }

  static ListedConn* find(int loop, uint64_t id) {
    for (ListedConn* c = Of(loop).head; c != nullptr; c = c->next_) {
      if (c->id_ == id) return c;
    }
    return nullptr;
  }
};

namespace {

constexpr int kLoopShift = 40;

using Copied = ConnListAccess::Copied;

int64_t unixMillisOfSteady(int64_t steadyNanos) {
  using namespace std::chrono;
  const int64_t nowSteady = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const int64_t nowUnix = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return nowUnix - (nowSteady - steadyNanos) / 1000000;
}

// The texts of a copy. `withOwner`: the owner is known to be alive (the
// caller holds it, or this runs on the entry's loop).
ConnInfo infoOf(const Copied& k, bool withOwner) {
  ConnInfo i;
  i.Id = k.id;
  i.Protocol = k.udp ? "udp" : "tcp";
  i.Client = AddressText(reinterpret_cast<const sockaddr*>(&k.f.client), k.f.clientLen);
  std::string port;
  if (!SplitHostPort(i.Client, i.ClientHost, port)) i.ClientHost.clear();
  if (k.f.targetLen > 0) i.Target = AddressText(reinterpret_cast<const sockaddr*>(&k.f.target), k.f.targetLen);
  i.Start = k.f.startUnixMillis;
  i.Last = k.f.lastSteadyNanos != 0 ? unixMillisOfSteady(k.f.lastSteadyNanos) : 0;
  i.In = k.f.bytesIn;
  i.Out = k.f.bytesOut;
  i.Loop = k.loop;
  if (withOwner) {
    i.Proxy = k.owner->GetKey();
    i.SafeMode = k.owner->GetSafeMode();
  }
  return i;
}

bool validLoop(uint64_t id) {
  return id != 0 && (id >> kLoopShift) < static_cast<uint64_t>(Engine::ThreadCount());
}

// Runs `fn` on the entry's loop with the entry, or null; waits for it.
template <class Fn>
void onEntry(uint64_t id, Fn fn) {
  if (!validLoop(id)) return;
  const int loop = static_cast<int>(id >> kLoopShift);
  std::vector<LoopJob> jobs;
  jobs.push_back({&Engine::Context(loop), [loop, id, fn] { fn(ConnListAccess::find(loop, id)); }});
  RunOnLoops(std::move(jobs), std::chrono::steady_clock::now() + kConnViewWait);
}

}  // namespace

void ListConn(ListedConn& c, int loop, const TCPUDPProxyCommonConf* owner, bool udp) {
  auto& l = ConnListAccess::Of(loop);
  c.owner_ = owner;
  c.loop_ = loop;
  c.udp_ = udp;
  c.id_ = (static_cast<uint64_t>(loop) << kLoopShift) | l.nextSeq++;
  c.prev_ = nullptr;
  c.next_ = l.head;
  if (l.head != nullptr) l.head->prev_ = &c;
  l.head = &c;
}

void UnlistConn(ListedConn& c) {
  if (c.id_ == 0) return;
  auto& l = ConnListAccess::Of(c.loop_);
  (c.prev_ ? c.prev_->next_ : l.head) = c.next_;
  if (c.next_ != nullptr) c.next_->prev_ = c.prev_;
  c.prev_ = c.next_ = nullptr;
  c.id_ = 0;
}

std::vector<ConnInfo> ListConnections(const std::vector<std::shared_ptr<Proxy>>& proxies) {
  std::unordered_set<const TCPUDPProxyCommonConf*> wanted;
  for (const auto& p : proxies) {
    if (auto* c = dynamic_cast<const TCPUDPProxyCommonConf*>(p.get())) wanted.insert(c);
  }
  if (wanted.empty()) return {};
  const int loops = Engine::ThreadCount();
  // Per loop, its own vector: a loop that answers late writes where no one
  // reads any more, never into freed memory.
  struct Results {
    std::mutex mutex;
    std::vector<std::vector<Copied>> perLoop;
  };
  auto results = std::make_shared<Results>();
  results->perLoop.resize(static_cast<size_t>(loops));
  auto wantedShared = std::make_shared<const std::unordered_set<const TCPUDPProxyCommonConf*>>(std::move(wanted));
  std::vector<LoopJob> jobs;
  for (int loop = 0; loop < loops; ++loop) {
    jobs.push_back({&Engine::Context(loop), [loop, results, wantedShared] {
                      std::vector<Copied> mine = ConnListAccess::copyLoop(loop, *wantedShared);
                      std::lock_guard lock(results->mutex);
                      results->perLoop[static_cast<size_t>(loop)] = std::move(mine);
                    }});
  }
  RunOnLoops(std::move(jobs), std::chrono::steady_clock::now() + kConnViewWait);
  std::vector<std::vector<Copied>> got;
  {
    std::lock_guard lock(results->mutex);
    got = std::move(results->perLoop);
    results->perLoop.assign(static_cast<size_t>(loops), {});
  }
  std::vector<ConnInfo> out;
  for (const auto& v : got) {
    // The caller holds the proxies, so their keys can be read here.
    for (const Copied& k : v) out.push_back(infoOf(k, true));
  }
  std::sort(out.begin(), out.end(), [](const ConnInfo& a, const ConnInfo& b) { return a.Id < b.Id; });
  return out;
}

std::optional<ConnInfo> FindConnection(uint64_t id) {
  auto found = std::make_shared<std::optional<ConnInfo>>();
  auto mutex = std::make_shared<std::mutex>();
  onEntry(id, [found, mutex](ListedConn* c) {
    if (c == nullptr) return;
    std::vector<Copied> one;
    ConnListAccess::copy(*c, one);
    ConnInfo i = infoOf(one.front(), true);
    std::lock_guard lock(*mutex);
    *found = std::move(i);
  });
  std::lock_guard lock(*mutex);
  return *found;
}

std::optional<ConnInfo> CloseConnection(uint64_t id) {
  auto found = std::make_shared<std::optional<ConnInfo>>();
  auto mutex = std::make_shared<std::mutex>();
  onEntry(id, [found, mutex](ListedConn* c) {
    if (c == nullptr) return;
    std::vector<Copied> one;
    ConnListAccess::copy(*c, one);
    ConnInfo i = infoOf(one.front(), true);
    c->CloseByAdmin();  // may free it
    core::Logf("[%s]连接[%s]已关闭 closed by admin", i.Proxy, i.Client);
    std::lock_guard lock(*mutex);
    *found = std::move(i);
  });
  std::lock_guard lock(*mutex);
  return *found;
}

}  // namespace tarnwick::base
