// The admin server's request chain, in order: failure catcher, local-network
// check, compression, cross-origin headers, static files; then the route's
// token guard and handler, or the not-found answer. Trailing-slash redirects
// come before the chain. Stateless: callable from any thread at once (the
// local-network check reads the base settings under the configuration lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/http.h"
#include "web/static_files.h"

namespace tarnwick::web {

// Loopback, or IPv4 10/8, 172.16/12, 169.254/16, 192.168/16 (IPv4-mapped
// IPv6 tested as its IPv4). Anything else, IPv6 link-local and unique-local
// included, and text that is no address, is not local.
bool isLocalIP(std::string_view ip);

// The local-network step: nullopt lets the request on; otherwise the 403
// reply {"msg":"Forbidden Internetaccess ","ret":1}. Uses req.remoteIP only.
std::optional<Reply> checkLocalIP(const Request& req);

// Whether replies to req are gzip-compressed.
bool WantsGzip(const Request& req);

// A request's answer on its way to the socket.
struct Outcome {
  Reply reply;
  HeaderList chainHeaders;             // headers set by the chain's steps
  bool gzip = false;                   // compress; adds Content-Encoding and Vary
  const EmbeddedFile* file = nullptr;  // a static file: its bytes are the body
};

// The static-file step bound to a tree: when isStaticFile accepts the
// request path it answers (file, redirect or not-found) and gives true.
struct StaticFilesStep {
  const FileTree* fs;
  bool operator()(const Request& req, Outcome& out) const;
};
inline StaticFilesStep HandlerStaticFiles(const FileTree& fs) { return {&fs}; }

// The part of the chain that runs on the I/O thread: everything up to the
// route's guard and handler. When `route` is set the request still has to
// run RunHandler (off the I/O thread: handlers may block).
struct ChainResult {
  Outcome out;
  const Router::Route* route = nullptr;
};
ChainResult RunChain(const Router& router, const FileTree& fs, Request& req);
// The token guard (for routes that have it) and the handler; failures are
// caught and answered with 500.
void RunHandler(const Router::Route& route, Request& req, Outcome& out);

// Both, on the calling thread.
Outcome HandleRequest(const Router& router, const FileTree& fs, Request& req);

// What the failure catcher answers, after reporting `what` on standard error.
Outcome CaughtFailure(const Request& req, std::string_view what);

}  // namespace tarnwick::web
