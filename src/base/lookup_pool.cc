#include "base/lookup_pool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include <boost/asio/error.hpp>

#include "base/testing/seams.h"
#include "core/errno_text.h"
#include "core/format.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// getaddrinfo's failures as the error codes the relay words its lines from.
boost::system::error_code addrinfoError(int rc, int err) {
  switch (rc) {
    case EAI_AGAIN:
      return net::error::host_not_found_try_again;
    case EAI_BADFLAGS:
      return net::error::invalid_argument;
    case EAI_FAIL:
      return net::error::no_recovery;
    case EAI_FAMILY:
      return net::error::address_family_not_supported;
    case EAI_MEMORY:
      return net::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return net::error::host_not_found;
    case EAI_SERVICE:
      return net::error::service_not_found;
    case EAI_SOCKTYPE:
      return net::error::socket_type_not_supported;
    default:  // EAI_SYSTEM
      return {err, boost::system::system_category()};
  }
}

// Both families: one lookup serves every network, each caller keeps its own.
boost::system::error_code systemLookup(const std::string& host, std::vector<net::ip::address>& found) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return addrinfoError(rc, errno);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      found.push_back(net::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
      found.push_back(net::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return {};
}

std::atomic<TargetLookupFunc> lookupForTest{nullptr};

boost::system::error_code relayLookup(const std::string& host, std::vector<net::ip::address>& found) {
  if (TargetLookupFunc f = lookupForTest.load(std::memory_order_acquire)) return f(host, found);
  return systemLookup(host, found);
}

LookupResult wordResult(const std::string& host, boost::system::error_code ec,
                        std::vector<net::ip::address> found) {
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again ||
      (!ec && found.empty())) {
    return core::Errorf("lookup %s: no such host", host);
  }
  if (ec) return core::Errorf("lookup %s: %s", host, ec.message());
  return found;
}

}  // namespace

// What the previous resolver said no longer holds.
void SetTargetLookupForTest(TargetLookupFunc f) {
  lookupForTest.store(f, std::memory_order_release);
  LookupPool::Relay().forgetFailures();
}

void LookupPool::forgetFailures() {
  core::MutexLock lock(mu_);
  failed_.clear();
}

LookupPool& LookupPool::Relay() {
  // Never destroyed: its threads may still be finishing a lookup at exit.
  static LookupPool* pool = new LookupPool(&relayLookup, Limits{});
  return *pool;
}

LookupPool::LookupPool(TargetLookupFunc lookup, Limits limits)
    : lookup_(lookup), limits_(limits) {}

LookupPool::~LookupPool() {
  core::MutexLock lock(mu_);
  stopping_ = true;
  queue_.clear();
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->second->running ? std::next(it) : entries_.erase(it);
  }
  wake_.notify_all();
  while (threads_ != 0) gone_.wait(mu_);
  refusedFold_.Flush();
}

uint64_t LookupPool::Ask(RelayLoop& loop, const std::string& host, Done done) {
  core::MutexLock lock(mu_);
  if (stopping_) return 0;
  const int64_t now = steadyNanos();
  if (auto f = failed_.find(host); f != failed_.end()) {
    if (now < f->second.until) {
      loop.Post([done = std::move(done), error = f->second.error] { done(error); });
      return 0;
    }
    failed_.erase(f);
  }
  const uint64_t ticket = ++tickets_;
  if (auto e = entries_.find(host); e != entries_.end()) {
    e->second->waiters.push_back(Waiter{ticket, &loop, std::move(done)});
    return ticket;
  }
  if (queue_.size() >= limits_.waitingNames) {
    refuse(loop, std::move(done),
           core::Error(kLookupRefused,
                       core::Sprintf("lookup %s: too many names waiting for a lookup", host)));
    refusedFold_.Log(core::Sprintf("目标主机名[%s]的查询被拒绝:已有%d个主机名在等待查询", host,
                                   static_cast<int64_t>(queue_.size())));
    return 0;
  }
  // Every idle thread takes one queued name; more names need more threads.
  if (static_cast<size_t>(idle_) <= queue_.size() && threads_ < limits_.threads) {
    if (const int err = spawn(); err != 0 && threads_ == 0) {
      const std::string why = core::ErrnoText(err);
      refuse(loop, std::move(done),
             core::Error(kLookupRefused, core::Sprintf("lookup %s: no lookup thread: %s", host, why)));
      refusedFold_.Log(core::Sprintf("目标主机名[%s]的查询被拒绝:无法启动查询线程:%s", host, why));
      return 0;
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->host = host;
  entry->waiters.push_back(Waiter{ticket, &loop, std::move(done)});
  entry->queued = queue_.insert(queue_.end(), entry.get());
  entries_.emplace(host, std::move(entry));
  wake_.notify_one();
  return ticket;
}

void LookupPool::refuse(RelayLoop& loop, Done done, core::Error error) {
  loop.Post([done = std::move(done), error = std::move(error)] { done(error); });
}

void LookupPool::Drop(const std::string& host, uint64_t ticket) {
  core::MutexLock lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return;
  Entry& e = *it->second;
  std::erase_if(e.waiters, [ticket](const Waiter& w) { return w.ticket == ticket; });
  if (e.waiters.empty() && !e.running) {
    queue_.erase(e.queued);
    entries_.erase(it);
  }
}

int LookupPool::Threads() const {
  core::MutexLock lock(mu_);
  return threads_;
}

int LookupPool::spawn() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  const int err = ::pthread_create(&t, &attr, &LookupPool::threadMain, this);
  pthread_attr_destroy(&attr);
  if (err != 0) return err;
  ::pthread_setname_np(t, "tw-lookup");
  ++threads_;
  return 0;
}

void* LookupPool::threadMain(void* pool) {
  static_cast<LookupPool*>(pool)->work();
  return nullptr;
}

void LookupPool::work() {
  mu_.lock();
  for (;;) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + limits_.idleExit;
      while (queue_.empty() && !stopping_) {
        if (wake_.wait_until(mu_, deadline) == std::cv_status::timeout) break;
      }
      --idle_;
      if (queue_.empty()) break;  // idle for long enough, or the pool is going
    }
    if (stopping_) break;
    Entry* e = queue_.front();
    queue_.pop_front();
    e->running = true;
    const std::string host = e->host;  // the entry may not be touched unlocked
    mu_.unlock();
    std::vector<net::ip::address> found;
    const boost::system::error_code ec = lookup_(host, found);
    LookupResult result = wordResult(host, ec, std::move(found));
    mu_.lock();
    if (!result.ok()) rememberFailure(host, result.error(), steadyNanos());
    auto it = entries_.find(host);
    if (it == entries_.end()) continue;  // the pool is going
    // Posted under the lock: once Drop returns, nothing more is posted for
    // its ticket, so a loop never hears of a caller that left.
    for (Waiter& w : it->second->waiters) {
      w.loop->Post([done = std::move(w.done), result] { done(result); });
    }
    entries_.erase(it);
  }
  --threads_;
  gone_.notify_all();  // under the lock: the destructor may go once it sees 0
  mu_.unlock();
}

void LookupPool::rememberFailure(const std::string& host, const core::Error& error, int64_t now) {
  std::erase_if(failed_, [now](const auto& f) { return f.second.until <= now; });
  failed_[host] = Failure{error, now + limits_.failureHold.count()};
}

}  // namespace tarnwick::base
