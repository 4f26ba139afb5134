#include "base/proxy_header_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

#include "base/address.h"
#include "base/engine.h"
#include "base/relay_poller.h"

namespace tarnwick::base {
namespace {

// One header being read: the socket waits in the loop's set for input,
// level-triggered, and a timer bounds the whole read. Whichever ends it
// first releases both.
struct Reading : std::enable_shared_from_this<Reading> {
  Reading(int l, int f, ProxyHeaderDone d) : loop(l), fd(f), done(std::move(d)) {}
  void step();
  void finish(core::Result<ClientPreface> got);

  const int loop;
  const int fd;
  ProxyHeaderDone done;
  std::unique_ptr<PollWatch> watch;
  uint64_t timer = 0;
  std::array<uint8_t, kProxyHeaderMaxSize> buf;
  size_t have = 0;
};

// How much to have before parsing again: never more than the header can
// take, so that for v2 nothing past it is read; a v1 line's end is only
// found by reading, and what follows it in the same read is kept.
size_t wanted(const Reading& r) {
  if (r.have < kProxyV2PrefixSize) return kProxyV2PrefixSize;
  if (r.buf[0] == 'P') return kProxyV1MaxSize;
  return kProxyV2PrefixSize + (static_cast<size_t>(r.buf[14]) << 8 | r.buf[15]);
}

core::Result<ClientPreface> readOnce(Reading& r, bool& again) {
  again = false;
  const size_t want = wanted(r);
  const ssize_t n = ::recv(r.fd, r.buf.data() + r.have, want - r.have, MSG_DONTWAIT);
  if (n == 0) return core::Error(0, "connection closed before the PROXY header");
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      again = true;
      return core::Error(kProxyHeaderIncomplete, "");
    }
    return core::Error(errno, ErrnoText(errno));
  }
  r.have += static_cast<size_t>(n);
  auto h = ParseProxyHeader(std::span<const uint8_t>(r.buf.data(), r.have));
  if (!h.ok()) {
    if (h.error().Code() != kProxyHeaderIncomplete) return h.error();
    again = true;
    return h.error();
  }
  ClientPreface p;
  p.source = h->source;
  p.destination = h->destination;
  p.early.assign(reinterpret_cast<const char*>(r.buf.data()) + h->size, r.have - h->size);
  return p;
}

void Reading::step() {
  bool again = false;
  auto got = readOnce(*this, again);
  if (again && have < kProxyHeaderMaxSize) return;  // more to come
  finish(std::move(got));
}

void Reading::finish(core::Result<ClientPreface> got) {
  auto self = shared_from_this();  // the watch's callback may hold the last reference
  watch.reset();
  if (timer != 0) Engine::Loop(loop).Cancel(timer);
  timer = 0;
  ProxyHeaderDone d = std::move(done);
  if (got.ok()) {
    d(fd, std::move(got));
  } else {
    ::close(fd);
    d(-1, std::move(got));
  }
}

}  // namespace

core::Result<std::unique_ptr<TCPProxyProtocol>> TCPProxyProtocolFor(const RelayRuleOptions& o) {
  auto version = ProxyProtocolVersion(o.ProxyProtocolSend);
  if (!version.ok()) return version.error();
  auto trusted = TrustedSources::Parse(o.ProxyProtocolTrusted);
  if (!trusted.ok()) return trusted.error();
  if (*version == 0 && trusted->empty()) return std::unique_ptr<TCPProxyProtocol>();
  auto pp = std::make_unique<TCPProxyProtocol>();
  pp->sendVersion = *version;
  pp->trusted = std::move(*trusted);
  return pp;
}

core::Status CheckProxyProtocolOptions(const RelayRuleOptions& o) {
  auto pp = TCPProxyProtocolFor(o);
  if (!pp.ok()) return pp.error();
  return core::Ok();
}

void ReadProxyHeader(int loop, int fd, std::chrono::milliseconds timeout, ProxyHeaderDone done) {
  auto r = std::make_shared<Reading>(loop, fd, std::move(done));
  r->watch = std::make_unique<PollWatch>(loop, fd, EPOLLIN | EPOLLRDHUP,
                                         [r = r.get()](uint32_t) { r->step(); });
  if (!r->watch->ok()) {
    const int err = errno;
    r->watch.reset();
    Engine::Loop(loop).Post([r, err] { r->finish(core::Error(err, ErrnoText(err))); });
    return;
  }
  // The timer holds the reading; the watch's callback borrows it. Bytes
  // already there are reported by the set's first wait (level-triggered).
  r->timer = Engine::Loop(loop).RunAfter(timeout, [r] {
    r->timer = 0;
    r->finish(core::Error(kProxyHeaderTimedOut, "no PROXY header in time"));
  });
}

}  // namespace tarnwick::base
