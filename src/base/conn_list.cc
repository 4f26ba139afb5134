#include "base/conn_list.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>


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

  // A reader's place in a loop's list between its turns: a node that is no
  // entry (no owner, id 0), so entries may come and go around it.
  struct Mark final : ListedConn {
    void DescribeConn(ConnFields&) const override {}
    void CloseByAdmin() override {}
  };

  static void insertBefore(int loop, ListedConn& m, ListedConn* next, ListedConn* prev) {
    m.loop_ = loop;
    m.prev_ = prev;
    m.next_ = next;
    (prev ? prev->next_ : Of(loop).head) = &m;
    if (next != nullptr) next->prev_ = &m;
  }
  static void remove(ListedConn& m) {
    (m.prev_ ? m.prev_->next_ : Of(m.loop_).head) = m.next_;
    if (m.next_ != nullptr) m.next_->prev_ = m.prev_;
    m.prev_ = m.next_ = nullptr;
  }

  // Copies the entries of the wanted owners, `budget` nodes at most, from
  // the mark on (from the head when `resume` is false); true when the list
  // is done, else the mark stands where the next turn goes on.
  static bool copySome(int loop, ListedConn& mark, bool resume,
                       const std::vector<const TCPUDPProxyCommonConf*>& wanted, int budget,
                       std::vector<Copied>& out) {
    ListedConn* c = Of(loop).head;
    if (resume) {
      c = mark.next_;
      remove(mark);
    }
    ListedConn* prev = c ? c->prev_ : nullptr;
    for (int seen = 0; c != nullptr; prev = c, c = c->next_) {
      if (seen++ == budget) {
        insertBefore(loop, mark, c, prev);
        return false;
      }
      if (c->owner_ != nullptr && std::find(wanted.begin(), wanted.end(), c->owner_) != wanted.end()) {
        copy(*c, out);
      }
    }
    return true;
  }

  static ListedConn* find(int loop, uint64_t id) {
    for (ListedConn* c = Of(loop).head; c != nullptr; c = c->next_) {
      if (c->id_ == id && c->owner_ != nullptr) return c;
    }
    return nullptr;
  }
};

namespace {

constexpr int kLoopShift = 40;
// A listing's turn on a loop looks at this many nodes at most, then lets
// the loop's other work run before the next turn.
constexpr int kEntriesPerTurn = 256;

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
  jobs.push_back({&Engine::Loop(loop), [loop, id, fn] { fn(ConnListAccess::find(loop, id)); }});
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

ConnPage ListConnections(const std::vector<std::shared_ptr<Proxy>>& proxies, int64_t offset,
                         int64_t limit) {
  std::vector<const TCPUDPProxyCommonConf*> wanted;
  for (const auto& p : proxies) {
    if (auto* c = dynamic_cast<const TCPUDPProxyCommonConf*>(p.get())) wanted.push_back(c);
  }
  if (wanted.empty()) return {};
  const int loops = Engine::ThreadCount();
  // Shared with the loops' turns: a turn that comes late finds it still
  // there (and takes its mark out of the list) after the reader has gone.
  // perLoop[i] and marks[i] are loop i's until it counts down.
  struct Walk {
    std::vector<const TCPUDPProxyCommonConf*> wanted;
    std::mutex mutex;
    std::condition_variable done;
    int left = 0;  // loops still walking
    std::vector<std::vector<Copied>> perLoop;
    std::vector<ConnListAccess::Mark> marks;
  };
  auto w = std::make_shared<Walk>();
  w->wanted = std::move(wanted);
  w->left = loops;
  w->perLoop.resize(static_cast<size_t>(loops));
  w->marks.resize(static_cast<size_t>(loops));
  struct Turn {
    std::shared_ptr<Walk> w;
    int loop;
    bool resume;
    void operator()() const {
      const auto i = static_cast<size_t>(loop);
      if (!ConnListAccess::copySome(loop, w->marks[i], resume, w->wanted, kEntriesPerTurn, w->perLoop[i])) {
        Engine::Loop(loop).Post(Turn{w, loop, true});
        return;
      }
      std::lock_guard lock(w->mutex);
      if (--w->left == 0) w->done.notify_all();
    }
  };
  for (int loop = 0; loop < loops; ++loop) Engine::Loop(loop).Post(Turn{w, loop, false});
  std::vector<Copied> all;
  {
    std::unique_lock lock(w->mutex);
    w->done.wait_until(lock, std::chrono::steady_clock::now() + kConnViewWait, [&] { return w->left == 0; });
    if (w->left != 0) {  // no partial list that would look whole
      ConnPage none;
      none.Complete = false;
      return none;
    }
    for (auto& v : w->perLoop) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end(), [](const Copied& a, const Copied& b) { return a.id < b.id; });
  ConnPage page;
  page.Total = static_cast<int64_t>(all.size());
  // Texts for the rows asked for only; the caller holds the proxies, so
  // their keys can be read here.
  for (int64_t i = std::max<int64_t>(offset, 0); i < page.Total && i - offset < limit; ++i) {
    page.Rows.push_back(infoOf(all[static_cast<size_t>(i)], true));
  }
  return page;
}

namespace {

// The row of the connection with this id, read on its loop, where `then`
// runs next with the entry and its row; nothing when no such connection.
template <class Then>
std::optional<ConnInfo> rowOf(uint64_t id, Then then) {
  auto found = std::make_shared<std::optional<ConnInfo>>();
  auto mutex = std::make_shared<std::mutex>();
  onEntry(id, [found, mutex, then](ListedConn* c) {
    if (c == nullptr) return;
    std::vector<Copied> one;
    ConnListAccess::copy(*c, one);
    ConnInfo i = infoOf(one.front(), true);
    then(c, i);
    std::lock_guard lock(*mutex);
    *found = std::move(i);
  });
  std::lock_guard lock(*mutex);
  return *found;
}

}  // namespace

std::optional<ConnInfo> FindConnection(uint64_t id) {
  return rowOf(id, [](ListedConn*, const ConnInfo&) {});
}

std::optional<ConnInfo> CloseConnection(uint64_t id) {
  return rowOf(id, [](ListedConn* c, const ConnInfo& i) {
    c->CloseByAdmin();  // may free it
    core::Logf("[%s]连接[%s]已关闭 closed by admin", i.Proxy, i.Client);
  });
}

}  // namespace tarnwick::base
