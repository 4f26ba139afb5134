#include "web/middleware.h"

#include <cstdio>
#include <exception>

#include <boost/asio/ip/address.hpp>

#include "config/store.h"
#include "core/local_time.h"
#include "ginutils/cors.h"
#include "web/login.h"
#include "web/scrape_token.h"
#include "web/url.h"

namespace tarnwick::web {
namespace {

std::string_view rawPathOf(std::string_view target) { return target.substr(0, target.find('?')); }
std::string_view rawQueryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

// Location of the trailing-slash redirect, built from the raw path so that
// escapes survive; "" when the slash in question was an escaped one.
std::string slashRedirectLocation(const Request& req, const std::string& decodedTarget) {
  std::string_view raw = rawPathOf(req.target);
  std::string loc;
  if (decodedTarget.size() < req.path.size()) {  // drop the trailing slash
    if (raw.empty() || raw.back() != '/') return "";
    loc = std::string(raw.substr(0, raw.size() - 1));
  } else {
    loc = std::string(raw) + "/";
  }
  loc = CollapseLeadingSlashes(loc);  // only ever a path of this server
  if (const auto q = rawQueryOf(req.target); !q.empty()) {
    loc += '?';
    loc += q;
  }
  return loc;
}

// The last path segment's extension, as the compression step sees it.
bool excludedFromGzip(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view seg = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = seg.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = seg.substr(dot);
  return ext == ".png" || ext == ".gif" || ext == ".jpeg" || ext == ".jpg";
}

// The failure catcher: the one place that catches. A failure anywhere in
// f replaces whatever out held with the bare 500.
template <class F>
void guarded(const Request& req, Outcome& out, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    out = CaughtFailure(req, e.what());
  } catch (...) {
    out = CaughtFailure(req, "unknown failure");
  }
}

}  // namespace

bool isLocalIP(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (addr.is_v6()) {
    const auto v6 = addr.to_v6();
    if (v6.is_loopback()) return true;
    if (!v6.is_v4_mapped()) return false;
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  }
  const auto b = addr.to_v4().to_bytes();
  if (b[0] == 127) return true;
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 169 && b[1] == 254) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

std::optional<Reply> checkLocalIP(const Request& req) {
  if (isLocalIP(req.remoteIP)) return std::nullopt;
  if (config::GetBaseConfigure().AllowInternetaccess) return std::nullopt;
  return Reply::Fail("Forbidden Internetaccess ").WithStatus(403);
}

bool WantsGzip(const Request& req) {
  return req.Header("Accept-Encoding").find("gzip") != std::string::npos &&
         req.Header("Connection").find("Upgrade") == std::string::npos &&
         req.Header("Accept").find("text/event-stream") == std::string::npos &&
         !excludedFromGzip(req.path);
}

Outcome CaughtFailure(const Request& req, std::string_view what) {
  const std::string when = core::LocalTimeText(core::NowSeconds());
  std::fprintf(stderr, "%s [admin] %s %s: handler failed: %.*s\n", when.c_str(),
               req.method.c_str(), req.path.c_str(), static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  Outcome out;
  out.reply = Reply::Empty(500);
  return out;
}

bool StaticFilesStep::operator()(const Request& req, Outcome& out) const {
  if (!isStaticFile(*fs, req.path)) return false;
  const StaticAnswer a = ServeStatic(*fs, req.path, rawQueryOf(req.target));
  if (a.status == 301) {
    out.reply = Reply::Empty(301).WithHeader("Location", a.location);
  } else if (a.file) {
    out.reply = Reply::Raw(200, std::string(a.contentType), "");
    if (!a.cacheControl.empty()) out.reply.WithHeader("Cache-Control", std::string(a.cacheControl));
    out.file = a.file;
  } else {
    out.reply = Reply::Text(404, "404 page not found");
  }
  return true;
}

ChainResult RunChain(const Router& router, const FileTree& fs, Request& req) {
  ChainResult res;
  Outcome& out = res.out;
  // Before the chain: a path that differs from a route only by a trailing
  // slash goes to the route's path.
  const Router::Match m = router.Find(req.method, req.path);
  if (!m.route && !m.redirect.empty()) {
    if (std::string loc = slashRedirectLocation(req, m.redirect); !loc.empty()) {
      out.reply = Reply::Empty(req.method == "GET" ? 301 : 307).WithHeader("Location", loc);
      return res;
    }
  }
  guarded(req, out, [&] {
    if (auto refused = checkLocalIP(req)) {
      out.reply = std::move(*refused);
      return;
    }
    out.gzip = WantsGzip(req);
    auto listed = [](std::string_view origin) {
      const auto origins = config::GetBaseConfigure().AdminWebAllowedOrigins;
      return origins && ginutils::OriginListed(origin, *origins);
    };
    const bool preflight = ginutils::Cors()(
        req.method, req.Header("Origin"), req.Header("Host"), listed,
        [&](std::string_view n, std::string_view v) {
          out.chainHeaders.emplace_back(std::string(n), std::string(v));
        });
    if (preflight) {
      out.reply = Reply::Empty(204);
      return;
    }
    if (HandlerStaticFiles(fs)(req, out)) return;
    if (!m.route) {
      out.reply = Reply::Text(404, "404 page not found");
      return;
    }
    req.paramName = m.paramName;
    req.params.clear();
    if (!m.paramName.empty()) req.params.push_back(m.param);
    res.route = m.route;
  });
  return res;
}

void RunHandler(const Router::Route& route, Request& req, Outcome& out) {
  guarded(req, out, [&] {
    if (route.tokenGuard && !(route.scrapeToken && ScrapeTokenAccepted(req))) {
      if (auto refused = CheckLoginToken(req)) {
        out.reply = std::move(*refused);
        return;
      }
    }
    out.reply = route.handler(req);
  });
}

Outcome HandleRequest(const Router& router, const FileTree& fs, Request& req) {
  ChainResult r = RunChain(router, fs, req);
  if (r.route) RunHandler(*r.route, req, r.out);
  return std::move(r.out);
}

}  // namespace tarnwick::web
