#include "ddns/record_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <mutex>
#include <optional>

#include "core/format.h"
#include "core/thread_annotations.h"
#include "ddns/testing/record_lookup.h"

namespace tarnwick::ddns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClassIN = 1;
constexpr int kTypeA = 1;
constexpr int kTypeNS = 2;
constexpr int kTypeAAAA = 28;
constexpr int kTries = 2;
constexpr size_t kMaxServers = 2;  // of a zone: enough to get past one that is down
constexpr int kMaxRecords = 32;

core::Mutex hostResolverMutex;
std::string hostResolverForTest GUARDED_BY(hostResolverMutex);  // test programs only

std::string hostResolverOverride() {
  core::MutexLock lock(hostResolverMutex);
  return hostResolverForTest;
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One c-ares channel, destroyed with the object.
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (ch_) ares_destroy(ch_);
  }

  // `servers` empty: the host's resolver configuration.
  core::Status Open(const std::string& servers, bool recurse, std::chrono::milliseconds perQuery) {
    initLibrary();
    ares_options o{};
    o.timeout = static_cast<int>(perQuery.count());
    o.tries = kTries;
    // Names are asked as they are: the host's search list plays no part.
    // Error answers (SERVFAIL, REFUSED) come through as they are, so that
    // the message can tell them from a server that is down.
    o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP | (recurse ? 0 : ARES_FLAG_NORECURSE);
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
    if (int st = ares_init_options(&ch_, &o, mask); st != ARES_SUCCESS) {
      ch_ = nullptr;
      return core::Error(kErrLookupSetup, core::Sprintf("DNS查询初始化失败: %s", ares_strerror(st)));
    }
    if (!servers.empty()) {
      if (int st = ares_set_servers_ports_csv(ch_, servers.c_str()); st != ARES_SUCCESS)
        return core::Error(kErrLookupSetup, core::Sprintf("DNS服务器地址不正确: %s", servers));
    }
    deadlineSpan_ = perQuery * (2 * kTries + 1);
    return core::Ok();
  }

  struct Answer {
    int status = ARES_ETIMEOUT;
    std::vector<unsigned char> buf;
  };

  // One query, waited for at most a few per-query timeouts whatever c-ares
  // does with its retries.
  Answer Ask(const std::string& name, int type) {
    struct Ctx {
      Answer a;
      bool done = false;
    } ctx;
    ares_query(
        ch_, name.c_str(), kClassIN, type,
        [](void* arg, int status, int, unsigned char* abuf, int alen) {
          auto* c = static_cast<Ctx*>(arg);
          c->a.status = status;
          if (abuf && alen > 0) c->a.buf.assign(abuf, abuf + alen);
          c->done = true;
        },
        &ctx);
    const Clock::time_point deadline = Clock::now() + deadlineSpan_;
    while (!ctx.done) {
      if (Clock::now() >= deadline) {
        ares_cancel(ch_);  // runs the callback with ARES_ECANCELLED
        ctx.a.status = ARES_ETIMEOUT;
        break;
      }
      waitOnce(deadline);
    }
    return ctx.a;
  }

 private:
  // Polls the channel's sockets until something is due, then lets c-ares
  // handle what arrived and its own timeouts. poll, not select: the
  // daemon's descriptors may well pass FD_SETSIZE.
  void waitOnce(Clock::time_point deadline) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch_, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds[n++] = pollfd{socks[i], ev, 0};
    }
    timeval tv{};
    timeval* next = ares_timeout(ch_, nullptr, &tv);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (next) wait = std::min(wait, std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000));
    const int ms = static_cast<int>(std::max<int64_t>(wait.count(), 0)) + 1;
    if (poll(fds, n, ms) <= 0) {
      ares_process_fd(ch_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts only
      return;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const short r = fds[i].revents;
      ares_process_fd(ch_, (r & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD,
                      (r & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }

  ares_channel ch_ = nullptr;
  std::chrono::milliseconds deadlineSpan_{0};
};

// The error of a failed query, or nothing when the answer can be read (an
// answer that the name or the type does not exist included).
std::optional<core::Error> queryError(const Channel::Answer& a, const std::string& server) {
  switch (a.status) {
    case ARES_SUCCESS:
    case ARES_ENODATA:
    case ARES_ENOTFOUND:
      return std::nullopt;
    case ARES_ETIMEOUT:
    case ARES_ECANCELLED:
      return core::Error(kErrLookupTimeout, core::Sprintf("DNS服务器 %s 查询超时", server));
    case ARES_ECONNREFUSED:
      return core::Error(kErrLookupRefused, core::Sprintf("DNS服务器 %s 拒绝连接", server));
    default:
      return core::Error(kErrLookupAnswer, core::Sprintf("DNS服务器 %s 返回错误: %s", server, ares_strerror(a.status)));
  }
}

bool authoritative(const Channel::Answer& a) { return a.buf.size() > 2 && (a.buf[2] & 0x04); }

std::vector<std::string> addressesOf(const Channel::Answer& a, bool ipv6) {
  std::vector<std::string> out;
  if (a.status != ARES_SUCCESS) return out;
  char text[INET6_ADDRSTRLEN];
  const int len = static_cast<int>(a.buf.size());
  if (ipv6) {
    ares_addr6ttl rr[kMaxRecords];
    int n = kMaxRecords;
    if (ares_parse_aaaa_reply(a.buf.data(), len, nullptr, rr, &n) != ARES_SUCCESS) return out;
    for (int i = 0; i < n; ++i)
      if (inet_ntop(AF_INET6, &rr[i].ip6addr, text, sizeof text)) out.emplace_back(text);
  } else {
    ares_addrttl rr[kMaxRecords];
    int n = kMaxRecords;
    if (ares_parse_a_reply(a.buf.data(), len, nullptr, rr, &n) != ARES_SUCCESS) return out;
    for (int i = 0; i < n; ++i)
      if (inet_ntop(AF_INET, &rr[i].ipaddr, text, sizeof text)) out.emplace_back(text);
  }
  return out;
}

// "IP", "IP:port" or "[IPv6]:port" as a c-ares server list, or nothing.
std::optional<std::string> serverList(const std::string& text) {
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return "[" + text + "]";
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return text;
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::nullopt;
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return std::nullopt;
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) == 0 || std::stoi(port) > 65535)
    return std::nullopt;
  return text;
}

}  // namespace

RecordLookup::RecordLookup(std::string resolver, std::chrono::milliseconds perQuery)
    : resolver_(std::move(resolver)), perQuery_(perQuery) {}

core::Result<std::string> RecordLookup::zoneServers(const std::string& zone) {
  if (auto it = zoneServers_.find(zone); it != zoneServers_.end()) return it->second;
  auto found = [&]() -> core::Result<std::string> {
    Channel host;
    if (auto st = host.Open(hostResolverOverride(), true, perQuery_); !st.ok()) return st.error();
    const Channel::Answer ns = host.Ask(zone, kTypeNS);
    if (auto e = queryError(ns, "(本机)")) {
      return core::Error(e->Code(), core::Sprintf("查询区域 %s 的NS记录失败: %s", zone, e->Message()));
    }
    std::vector<std::string> names;
    hostent* h = nullptr;
    if (ns.status == ARES_SUCCESS &&
        ares_parse_ns_reply(ns.buf.data(), static_cast<int>(ns.buf.size()), &h) == ARES_SUCCESS) {
      for (char** a = h->h_aliases; a && *a && names.size() < kMaxServers; ++a) names.emplace_back(*a);
      ares_free_hostent(h);
    }
    std::string servers;
    for (const std::string& name : names) {
      for (const std::string& addr : addressesOf(host.Ask(name, kTypeA), false)) {
        if (!servers.empty()) servers += ',';
        servers += addr;
      }
    }
    if (servers.empty()) return core::Error(kErrLookupSetup, core::Sprintf("找不到区域 %s 的权威DNS服务器", zone));
    return servers;
  }();
  zoneServers_.emplace(zone, found);
  return found;
}

core::Result<std::vector<std::string>> RecordLookup::Query(const std::string& name, const std::string& zone,
                                                           bool ipv6) {
  std::string servers;
  const bool askAuthority = resolver_.empty();
  if (askAuthority) {
    auto z = zoneServers(zone);
    if (!z.ok()) return z.error();
    servers = *z;
  } else {
    auto list = serverList(resolver_);
    if (!list) return core::Error(kErrLookupSetup, core::Sprintf("检查用DNS服务器地址不正确: %s", resolver_));
    servers = *list;
  }
  Channel ch;
  if (auto st = ch.Open(servers, !askAuthority, perQuery_); !st.ok()) return st.error();
  const Channel::Answer a = ch.Ask(name, ipv6 ? kTypeAAAA : kTypeA);
  if (auto e = queryError(a, servers)) return *e;
  // A server that does not hold the zone answers with a referral or from a
  // cache; neither says what the zone holds.
  if (askAuthority && !authoritative(a))
    return core::Error(kErrLookupAnswer, core::Sprintf("DNS服务器 %s 不是 %s 的权威服务器", servers, zone));
  return addressesOf(a, ipv6);
}

std::string CanonicalAddress(const std::string& address) {
  in6_addr a6;
  in_addr a4;
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET6, address.c_str(), &a6) == 1 && inet_ntop(AF_INET6, &a6, text, sizeof text)) return text;
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1 && inet_ntop(AF_INET, &a4, text, sizeof text)) return text;
  return address;
}

void SetHostResolverForTest(std::string servers) {
  core::MutexLock lock(hostResolverMutex);
  hostResolverForTest = std::move(servers);
}

}  // namespace tarnwick::ddns
