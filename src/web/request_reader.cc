#include "web/request_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/asio.hpp>

#include "core/ascii.h"

namespace tarnwick::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using SteadyClock = std::chrono::steady_clock;

// A request the parser refused (as opposed to a peer that went away).
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

int answerFor(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (malformed(ec)) return 400;
  return kReadClose;
}

// One read into the buffer, never beyond its maximum.
net::awaitable<boost::system::error_code> fill(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  if (buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
  const size_t room = std::min<size_t>(buffer.max_size() - buffer.size(), 16 * 1024);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(room), net::as_tuple(net::use_awaitable));
  buffer.commit(n);
  co_return ec;
}

// Hands the buffered bytes to the parser. True when it needs more bytes;
// false on progress or on an error (in ec).
bool feed(RequestParser& parser, beast::flat_buffer& buffer, uint64_t& used,
          boost::system::error_code& ec) {
  if (buffer.size() == 0) return true;
  const size_t n = parser.put(buffer.data(), ec);
  buffer.consume(n);
  used += n;
  if (ec == http::error::need_more) {
    ec = {};
    return true;
  }
  return !ec && n == 0;
}

// The end of a stream (or an error) while the parser still wants bytes.
int ended(RequestParser& parser, boost::system::error_code ec) {
  if (ec == net::error::eof && parser.got_some()) {
    parser.put_eof(ec);
    if (!ec && parser.is_done()) return kReadOk;
  }
  return kReadClose;
}

}  // namespace

net::awaitable<int> ReadRequestHead(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    RequestParser& parser, SteadyClock::time_point firstByteBy,
                                    SteadyClock::time_point headBy,
                                    std::chrono::milliseconds headTimeout) {
  bool started = buffer.size() > 0;  // a pipelined request has begun already
  SteadyClock::time_point deadline =
      started ? std::min(headBy, SteadyClock::now() + headTimeout) : firstByteBy;
  stream.expires_at(deadline);
  uint64_t used = 0;
  while (!parser.is_header_done()) {
    boost::system::error_code ec;
    if (!feed(parser, buffer, used, ec)) {
      if (ec) co_return answerFor(ec);
      continue;
    }
    ec = co_await fill(stream, buffer);
    if (ec == http::error::buffer_overflow) co_return 431;
    if (ec) co_return kReadClose;  // gone, or timed out, before a whole head
    if (!started) {
      started = true;
      stream.expires_at(std::min(headBy, SteadyClock::now() + headTimeout));
    }
  }
  co_return kReadOk;
}

int CheckFraming(const RequestParser& parser) {
  const auto& h = parser.get();
  int codings = 0;
  bool chunkedLast = false;
  bool any = false;
  for (const auto& f : h) {
    if (f.name() != http::field::transfer_encoding) continue;
    any = true;
    // The list's elements, empty ones skipped; any text but the bare
    // "chunked" (parameters included) counts as another coding.
    std::string_view rest = f.value();
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t b = item.find_first_not_of(" \t");
      if (b == std::string_view::npos) continue;
      item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
      ++codings;
      chunkedLast = core::EqualFold(item, "chunked");
    }
  }
  if (!any) return kReadOk;
  if (h.version() < 11 || h.find(http::field::content_length) != h.end()) return 400;
  if (codings != 1 || !chunkedLast || !parser.chunked()) return 400;
  return kReadOk;
}

net::awaitable<int> ReadRequestBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    RequestParser& parser, uint64_t wireBytes,
                                    SteadyClock::time_point deadline) {
  stream.expires_at(deadline);
  uint64_t used = 0;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    const bool more = feed(parser, buffer, used, ec);
    if (used > wireBytes) co_return 413;
    if (!more) {
      if (ec) co_return answerFor(ec);
      continue;
    }
    ec = co_await fill(stream, buffer);
    if (ec == http::error::buffer_overflow) co_return 400;  // a chunk line or trailer too long
    if (ec) co_return ended(parser, ec);
  }
  co_return kReadOk;
}

}  // namespace tarnwick::web
