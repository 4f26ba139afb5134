#include "web/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/address.h"
#include "core/format.h"
#include "core/host_port.h"
#include "core/log.h"
#include "util/query_encoding.h"
#include "util/url.h"
#include "web/connection_table.h"
#include "web/gzip.h"
#include "web/handler_pool.h"
#include "web/login.h"
#include "web/middleware.h"
#include "web/peer_key.h"
#include "web/request_reader.h"
#include "web/url.h"

namespace tarnwick::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct AdminServer::Impl {
  Impl(Router r, ServerLimits l, const FileTree* f)
      : router(std::move(r)),
        limits(std::move(l)),
        files(f ? f : &AdminViews()),
        pool(limits.handlerThreads),
        table(limits.maxConnections, limits.maxConnectionsPerSource) {}

  Router router;
  ServerLimits limits;
  const FileTree* files;
  net::io_context ioc{1};
  HandlerPool pool;  // declared after ioc: goes first, with the handlers it holds
  tcp::acceptor acceptor{ioc};
  ConnectionTable table;  // I/O thread only
  int refusing = 0;       // connections being refused; I/O thread only
  std::thread thread;     // set by Start
  std::atomic<bool> stopped{false};

  net::awaitable<void> acceptLoop();
  void admit(tcp::socket socket);
  net::awaitable<void> refuse(tcp::socket socket, Reply reply);
  net::awaitable<void> session(tcp::socket socket, std::string remoteIP, ConnectionTable::Slot slot);
  net::awaitable<void> serve(beast::tcp_stream& stream, const std::string& remoteIP,
                             ConnectionTable::Slot slot);
  std::string peerAddress(const tcp::socket& s) const;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// At most this many non-local peers are being told "403" at once; beyond,
// they are closed without a word.
constexpr int kMaxRefusing = 64;

// "host:port" / ":port" / "[v6]:port" with a numeric port; false when malformed.
bool splitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  std::string p;
  if (!core::SplitHostPort(address, host, p)) return false;
  unsigned v = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool openListener(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack,
                  boost::system::error_code& ec) {
  a.open(ep.protocol(), ec);
  if (ec) return false;
  if (dualStack) a.set_option(net::ip::v6_only(false), ec);
  a.set_option(net::socket_base::reuse_address(true), ec);
  ec.clear();
  a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return false;
  }
  return true;
}

// The host part of the peer address, in the same text form the relay uses.
std::string peerHost(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  const std::string text = base::EndpointText(ep);
  if (!text.empty() && text.front() == '[') return text.substr(1, text.find(']') - 1);
  return text.substr(0, text.rfind(':'));
}

// The path part of a request target: origin form as is; absolute form
// ("http://host/p") without scheme and authority.
std::string_view targetPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  if (!raw.empty() && raw.front() != '/') {
    if (const size_t scheme = raw.find("://"); scheme != std::string_view::npos) {
      const size_t slash = raw.find('/', scheme + 3);
      raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
    }
  }
  return raw;
}

bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

using Response = http::response<http::span_body<const char>>;

std::string_view bareText(int status) {
  switch (status) {
    case 413: return "413 Request Entity Too Large";
    case 431: return "431 Request Header Fields Too Large";
    default: return "400 Bad Request";
  }
}

template <class Stream>
net::awaitable<boost::system::error_code> writeBare(Stream& stream, int status, unsigned version) {
  const std::string_view text = bareText(status);
  Response res{static_cast<http::status>(status), version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.content_length(text.size());
  res.body() = {text.data(), text.size()};
  auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  co_return ec;
}

// Runs work on the pool; the awaiting coroutine resumes on its own executor
// once work is done.
net::awaitable<void> onPool(HandlerPool& pool, std::function<void()> work) {
  auto initiate = [&pool](auto handler, std::function<void()> w) {
    // std::function wants a copyable callable; the handler is move-only.
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    pool.Submit([h, w = std::move(w)] {
      w();
      auto ex = net::get_associated_executor(*h);
      net::post(ex, [h] { std::move (*h)(); });
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(initiate, net::use_awaitable,
                                                                      std::move(work));
}

void report(const char* what, const std::string& remoteIP) {
  std::fprintf(stderr, "[admin] connection from %s failed: %s\n", remoteIP.c_str(), what);
}

}  // namespace

std::string AdminServer::Impl::peerAddress(const tcp::socket& s) const {
  std::string ip = peerHost(s);
  if (limits.testPeerAddress) ip = limits.testPeerAddress(ip);
  return ip;
}

net::awaitable<void> AdminServer::Impl::acceptLoop() {
  for (;;) {
    try {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec == net::error::operation_aborted || stopped.load()) co_return;
      if (ec) {
        // Out of descriptors and the like: breathe, then go on accepting.
        net::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        continue;
      }
      admit(std::move(socket));
    } catch (const std::exception& e) {  // out of memory: this connection only
      std::fprintf(stderr, "[admin] accept failed: %s\n", e.what());
    }
  }
}

void AdminServer::Impl::admit(tcp::socket socket) {
  std::string ip = peerAddress(socket);
  // The local-network rule needs nothing but the address: a refused peer
  // gets its answer before a byte of it is read or buffered.
  Request probe;
  probe.remoteIP = ip;
  if (auto refused = checkLocalIP(probe)) {
    if (refusing >= kMaxRefusing) return;  // closed as it leaves scope
    ++refusing;
    net::co_spawn(ioc, refuse(std::move(socket), std::move(*refused)),
                  [this](std::exception_ptr) { --refusing; });
    return;
  }
  ConnectionTable::Slot slot;
  if (!table.Admit(PeerKey(ip), SteadyClock::now(), slot)) return;  // closed as it leaves scope
  net::co_spawn(ioc, session(std::move(socket), std::move(ip), slot),
                [this, slot](std::exception_ptr) { table.Release(slot); });
}

net::awaitable<void> AdminServer::Impl::refuse(tcp::socket socket, Reply reply) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(std::chrono::seconds(2));
  Response res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, reply.contentType);
  res.set(http::field::connection, "close");
  res.content_length(reply.body.size());
  res.body() = {reply.body.data(), reply.body.size()};
  auto [ec, n] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (!ec) {
    // Read a little of what the peer sent, so that the close does not reset
    // the connection before the answer is read; never more than this.
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 4096> sink;
    for (size_t total = 0; total < 64 * 1024;) {
      auto [rec, got] = co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
      if (rec) break;
      total += got;
    }
  }
  stream.socket().close(ignored);
}

net::awaitable<void> AdminServer::Impl::session(tcp::socket socket, std::string remoteIP,
                                                ConnectionTable::Slot slot) {
  beast::tcp_stream stream(std::move(socket));
  slot->evict = [&stream] {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };
  try {
    co_await serve(stream, remoteIP, slot);
  } catch (const std::exception& e) {  // std::bad_alloc above all: this session ends, nothing else
    report(e.what(), remoteIP);
  } catch (...) {
    report("unknown failure", remoteIP);
  }
  slot->evict = nullptr;  // the stream goes with this frame
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

net::awaitable<void> AdminServer::Impl::serve(beast::tcp_stream& stream, const std::string& remoteIP,
                                              ConnectionTable::Slot slot) {
  // Bounded: the parser needs a head, a chunk-size line or a trailer part
  // whole in the buffer, and none of them may be longer than a head.
  beast::flat_buffer buffer(limits.headerBytes + 1024);
  // A new connection's first head is due a head's time after the accept; a
  // keep-alive connection may wait the read limit for its next request.
  auto firstByteBy = SteadyClock::now() + std::min(limits.headTimeout, limits.readTimeout);
  auto headBy = firstByteBy;
  for (;;) {
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.headerBytes));
    parser.body_limit(limits.bodyBytes);
    int read =
        co_await ReadRequestHead(stream, buffer, parser, firstByteBy, headBy, limits.headTimeout);
    if (read == kReadOk) read = CheckFraming(parser);
    const unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    if (read == kReadOk && !parser.is_done()) {
      // A body under way: after any idle connection, and after heads that
      // have waited longer, when room is needed.
      table.Set(slot, ConnectionTable::State::kHead, SteadyClock::now());
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        stream.expires_after(limits.writeTimeout);
        http::response<http::empty_body> cont{http::status::continue_, version};
        auto [cec, cn] = co_await http::async_write(stream, cont, net::as_tuple(net::use_awaitable));
        if (cec) break;
      }
      read = co_await ReadRequestBody(stream, buffer, parser, limits.bodyBytes + limits.headerBytes,
                                      SteadyClock::now() + limits.readTimeout);
    }
    if (read != kReadOk) {
      if (read > 0) {
        stream.expires_after(limits.writeTimeout);
        co_await writeBare(stream, read, version);
      }
      break;
    }
    table.Set(slot, ConnectionTable::State::kBusy, SteadyClock::now());
    http::request<http::string_body> hreq = parser.release();

    Request req;
    req.method = std::string(hreq.method_string());
    req.target = std::string(hreq.target());
    req.remoteIP = remoteIP;
    const std::string_view rawPath = targetPath(req.target);
    if (!util::PathUnescape(rawPath, req.path) || req.path.empty()) {
      stream.expires_after(limits.writeTimeout);
      co_await writeBare(stream, 400, version);
      break;
    }
    if (const size_t q = req.target.find('?'); q != std::string::npos)
      req.query = util::ParseQueryPairs(std::string_view(req.target).substr(q + 1));
    for (const auto& f : hreq)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(hreq.body());
    const bool keepAlive = hreq.keep_alive();
    const bool head = hreq.method() == http::verb::head;

    ChainResult cr = RunChain(router, *files, req);
    if (cr.route) {
      const Router::Route* route = cr.route;
      // Off the I/O thread; this coroutine resumes here once the handler
      // is done, so req and cr stay alive and untouched meanwhile.
      co_await onPool(pool, [&req, &cr, route] { RunHandler(*route, req, cr.out); });
    }

    Outcome& out = cr.out;
    Response res{static_cast<http::status>(out.reply.status), version};
    for (const auto& [n, v] : out.chainHeaders) res.insert(n, v);
    for (const auto& [n, v] : out.reply.headers) res.insert(n, v);
    if (!out.reply.contentType.empty()) res.set(http::field::content_type, out.reply.contentType);
    std::string_view body = out.file ? out.file->data : std::string_view(out.reply.body);
    std::string compressed;
    const bool withBody = bodyAllowed(out.reply.status);
    if (out.gzip && withBody) {
      if (out.file) {
        body = out.file->gzip;
      } else {
        compressed = GzipCompress(body);
        body = compressed;
      }
      res.set(http::field::content_encoding, "gzip");
      // Beside the cross-origin step's "Origin", if it ran.
      const auto vary = res.find(http::field::vary);
      res.set(http::field::vary,
              vary == res.end() ? std::string("Accept-Encoding")
                                : std::string(vary->value()) + ", Accept-Encoding");
    }
    if (withBody) res.content_length(body.size());
    if (!withBody || head) body = {};
    res.body() = {body.data(), body.size()};
    res.keep_alive(keepAlive);
    stream.expires_after(limits.writeTimeout);
    auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
    if (wec || !keepAlive || stopped.load()) break;
    table.Set(slot, ConnectionTable::State::kIdle, SteadyClock::now());
    firstByteBy = SteadyClock::now() + limits.readTimeout;
    headBy = SteadyClock::time_point::max();
  }
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() {
  Stop();
}

core::Result<std::unique_ptr<AdminServer>> AdminServer::Listen(const std::string& address,
                                                               Router router,
                                                               ServerLimits limits,
                                                               const FileTree* files) {
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(address, host, port))
    return core::Errorf("listen tcp %s: address %s: missing port in address", address, address);
  auto impl = std::make_unique<Impl>(std::move(router), limits, files);
  boost::system::error_code ec;
  if (host.empty()) {
    // Dual-stack on the IPv6 any-address; IPv4 alone when the host has no IPv6.
    if (!openListener(impl->acceptor, tcp::endpoint(tcp::v6(), port), true, ec)) {
      namespace errc = boost::system::errc;
      if (ec == errc::address_family_not_supported || ec == errc::address_not_available ||
          ec == errc::protocol_not_supported || ec == errc::operation_not_supported) {
        openListener(impl->acceptor, tcp::endpoint(tcp::v4(), port), false, ec);
      }
    }
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (ec) return core::Errorf("listen tcp %s: lookup %s: not an IP address", address, host);
    openListener(impl->acceptor, tcp::endpoint(addr, port), false, ec);
  }
  if (ec) return core::Error(ec.value(), core::Sprintf("listen tcp %s: bind: %s", address, ec.message()));
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

uint16_t AdminServer::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void AdminServer::Run() {
  net::co_spawn(impl_->ioc, impl_->acceptLoop(), net::detached);
  for (;;) {
    try {
      impl_->ioc.run();
      return;
    } catch (const std::exception& e) {
      // A failure outside any session's own code (an allocation inside an
      // I/O operation): report it and go on serving the others.
      std::fprintf(stderr, "[admin] serving failed: %s\n", e.what());
    }
  }
}

void AdminServer::Start() {
  impl_->thread = std::thread([this] { Run(); });
}

void AdminServer::Stop() {
  if (impl_->stopped.exchange(true)) return;
  net::post(impl_->ioc, [this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.Stop();
}

core::Status ServeAdminWeb(const std::string& listenAddress, Router router,
                          const std::function<void()>& listening) {
  InitLoginState();
  auto server = AdminServer::Listen(listenAddress, std::move(router));
  if (!server.ok()) return server.error();
  if (listening) listening();
  (*server)->Run();  // returns only if the loop ends
  return core::Error("server stopped");
}

}  // namespace tarnwick::web
