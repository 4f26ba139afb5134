// The admin server's request, reply and router types. A Request is built by
// the server on its I/O thread and handed to handlers as a const reference on
// one of the server's handler threads; a Reply is a plain value. The Router is
// filled once before serving and only read afterwards (any thread).
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/jsonrec.h"
#include "core/result.h"

namespace tarnwick::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One parsed admin request.
struct Request {
  std::string method;    // "GET", "POST", ...
  std::string path;      // URL path without the query, percent-decoded
  std::string target;    // the request target as received
  std::string remoteIP;  // host part of the TCP peer address; IPv4-mapped IPv6
                         // peers appear as plain dotted IPv4. Never taken from
                         // forwarding headers.
  std::string body;
  HeaderList headers;              // as received, in order
  HeaderList query;                // decoded query parameters, in order
  std::vector<std::string> params; // path parameter values (at most one)
  std::string paramName;           // name of the path parameter, e.g. "url"
  std::string account;             // set by the token guard: the logged-in account
  std::string session;             // set by the token guard: the caller's session id

  std::string Query(std::string_view key) const;  // first value, "" when missing
  bool HasQuery(std::string_view key) const;
  std::string Header(std::string_view name) const;  // first value, case-insensitive name
  bool HasHeader(std::string_view name) const;
  std::string Param(std::string_view name) const;  // "" when the route has no such parameter

  // A request as the server would build it from a method and a raw target
  // (path plus optional query); for handler tests without a socket.
  static Request Make(std::string method, std::string target, std::string body = "",
                      HeaderList headers = {}, std::string remoteIP = "127.0.0.1");
};

// One reply. JSON replies keep their envelope so keys can be added; the body
// is kept serialized after every change (envelope keys in byte order).
class Reply {
 public:
  int status = 200;
  std::string contentType;
  std::string body;
  HeaderList headers;  // extra reply headers, in order

  // {"msg": msg, "ret": 0}
  static Reply Ok(std::string_view msg);
  // {"msg": msg, "ret": 1}
  static Reply Fail(std::string_view msg);
  // {"ret": ret} (no "msg")
  static Reply Ret(int ret);
  // {"msg": msg, "ret": ret}
  static Reply Ret(int ret, std::string_view msg);
  // The given object as the envelope, "application/json; charset=utf-8".
  static Reply Json(const boost::json::object& envelope, int status = 200);
  // A JSON envelope serialized by the caller (a large listing written piece
  // by piece); Envelope() is then nullptr.
  static Reply JsonText(std::string body, int status = 200);
  // A text body with "text/plain".
  static Reply Text(int status, std::string body);
  // No body at all, e.g. 401, 404 of the self-service path.
  static Reply Empty(int status);
  // Anything else.
  static Reply Raw(int status, std::string contentType, std::string body);

  // Adds or replaces one envelope key (JSON replies only). A value made with
  // core::jsonrec::ToValue keeps its record member order inside.
  Reply& With(std::string_view key, boost::json::value value) &;
  Reply&& With(std::string_view key, boost::json::value value) &&;
  // Sets the HTTP status, e.g. WithStatus(400) for a body that does not parse.
  Reply& WithStatus(int s) & { status = s; return *this; }
  Reply&& WithStatus(int s) && { status = s; return std::move(*this); }
  // Adds one reply header.
  Reply& WithHeader(std::string name, std::string value) &;
  Reply&& WithHeader(std::string name, std::string value) &&;

  // The envelope of a JSON reply, nullptr for other replies.
  const boost::json::object* Envelope() const { return envelope_ ? &*envelope_ : nullptr; }

 private:
  void serialize();
  std::optional<boost::json::object> envelope_;
};

// Serializes an envelope: top-level keys in byte order, values as they are
// (records keep member order), with the system's JSON escaping.
std::string SerializeEnvelope(const boost::json::object& envelope);

// Reads a request body as one JSON object into a record: keys matched exactly
// or without regard to letter case, unknown keys ignored, missing keys left at
// zero. An empty body, a body that is not a JSON object, or a value of the
// wrong type is an error.
core::Result<boost::json::value> ParseBodyObject(std::string_view body);
template <class T>
core::Status ReadBody(const Request& req, T& out) {
  auto v = ParseBodyObject(req.body);
  if (!v.ok()) return v.error();
  return core::jsonrec::FromValue(*v, out);
}

// Parses the body into `out`. On failure gives the handler's own failure
// reply, made by onError(error), with HTTP status 400; nullopt on success.
//   LoginRequest in;
//   if (auto bad = ParseBody(req, in, [](const core::Error&) {
//         return Reply::Fail("...解析出错"); })) return *bad;
template <class T, class F>
std::optional<Reply> ParseBody(const Request& req, T& out, F&& onError) {
  auto s = ReadBody(req, out);
  if (s.ok()) return std::nullopt;
  Reply r = onError(s.error());
  r.status = 400;
  return r;
}

using Handler = std::function<Reply(const Request&)>;

// Routes by method and exact path; a path may end in one parameter segment
// written ":name" ("/wl/:url"). Add is called before serving only.
class Router {
 public:
  // tokenGuard: the login-token guard runs before the handler.
  void Add(std::string method, std::string path, bool tokenGuard, Handler h);
  // A route whose guard also takes the metrics scrape token
  // (web/scrape_token.h) in place of the login token.
  void AddScrapeable(std::string method, std::string path, Handler h);

  struct Route {
    std::string method;
    std::string path;  // as registered
    bool tokenGuard = false;
    Handler handler;
    bool scrapeToken = false;  // the scrape token passes the guard too
  };
  struct Match {
    const Route* route = nullptr;  // set on a match
    std::string paramName;         // the route's parameter name ("url"), if any
    std::string param;             // the parameter value, when the route has one
    std::string redirect;          // set when only a trailing slash differs
  };
  // Looks the method and decoded path up. No route: route null, redirect
  // set when the path with/without a trailing slash has a route for this method.
  Match Find(std::string_view method, std::string_view path) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  bool matches(const Route& r, std::string_view path, std::string* param) const;
  std::vector<Route> routes_;
};

// The complete route table of the admin server (routes.cc).
void RegisterRoutes(Router& r);

}  // namespace tarnwick::web
