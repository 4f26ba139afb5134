#include "base/proxy_header_reader.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/address.h"

namespace tarnwick::base {
namespace {

namespace net = boost::asio;

struct Reading {
  Reading(net::io_context& ctx, int fd) : sd(ctx, fd), timer(ctx) {}
  net::posix::stream_descriptor sd;
  net::steady_timer timer;
  bool timedOut = false;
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
  const ssize_t n = ::recv(r.sd.native_handle(), r.buf.data() + r.have, want - r.have, MSG_DONTWAIT);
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

net::awaitable<void> readHeader(std::shared_ptr<Reading> r, ProxyHeaderDone done) {
  for (;;) {
    bool again = false;
    auto got = readOnce(*r, again);
    if (again && r->have < kProxyHeaderMaxSize) {
      auto [ec] = co_await r->sd.async_wait(net::posix::stream_descriptor::wait_read,
                                            net::as_tuple(net::use_awaitable));
      if (!ec && !r->timedOut) continue;
      got = core::Error(kProxyHeaderTimedOut, "no PROXY header in time");
    }
    r->timer.cancel();
    if (got.ok()) {
      const int fd = r->sd.release();
      done(fd, std::move(got));
    } else {
      boost::system::error_code ignored;
      r->sd.close(ignored);
      done(-1, std::move(got));
    }
    co_return;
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

void ReadProxyHeader(net::io_context& ctx, int fd, std::chrono::milliseconds timeout,
                     ProxyHeaderDone done) {
  auto r = std::make_shared<Reading>(ctx, fd);
  r->timer.expires_after(timeout);
  r->timer.async_wait([r](const boost::system::error_code& ec) {
    if (ec) return;
    r->timedOut = true;
    boost::system::error_code ignored;
    r->sd.cancel(ignored);
  });
  net::co_spawn(ctx, readHeader(r, std::move(done)), net::detached);
}

}  // namespace tarnwick::base
