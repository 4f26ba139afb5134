// Reading one admin request off a connection with every byte bounded: the
// head by the parser's header limit, the read buffer by its own maximum (so
// an endless chunk-size line, chunk extension or trailer part cannot grow
// it), and the body's bytes on the wire, chunk framing included, by the body
// limit plus a small allowance. The head must arrive whole within its own
// deadline. Coroutines of the server's I/O thread; every allocation happens
// in them, so an allocation failure ends only the session it hits.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnwick::web {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The end of a read: kOk, kClose (the peer left or timed out: nothing is
// sent), or an HTTP status to answer before the connection closes.
inline constexpr int kReadOk = 0;
inline constexpr int kReadClose = -1;

// Reads until the parser has the whole head. Waits for its first byte until
// firstByteBy; from the first byte on, the head must be complete within
// headTimeout, and by headBy in any case.
boost::asio::awaitable<int> ReadRequestHead(boost::beast::tcp_stream& stream,
                                            boost::beast::flat_buffer& buffer,
                                            RequestParser& parser,
                                            std::chrono::steady_clock::time_point firstByteBy,
                                            std::chrono::steady_clock::time_point headBy,
                                            std::chrono::milliseconds headTimeout);

// After the head: 400 unless the body's framing is one the server reads
// without doubt. A Transfer-Encoding other than a single final "chunked"
// (e.g. "xchunked", "chunked, identity", "gzip, chunked", or one in an
// HTTP/1.0 request) and one sent together with Content-Length are refused,
// so a body can never be read as a further request.
int CheckFraming(const RequestParser& parser);

// Reads the rest of the request; at most wireBytes bytes of body on the
// wire (413 beyond), by deadline.
boost::asio::awaitable<int> ReadRequestBody(boost::beast::tcp_stream& stream,
                                            boost::beast::flat_buffer& buffer,
                                            RequestParser& parser, uint64_t wireBytes,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace tarnwick::web
