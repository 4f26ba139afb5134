// The cross-origin step of the admin server's chain: the reply headers that
// let a page of another origin read the replies, and the preflight answer.
// The API is there for the admin's own pages, so those headers go only to
// the origin the pages came from (the one whose host:port is the request's
// Host) and to origins the administrator listed; a page of any other origin
// gets none, and its browser keeps the replies (and, after a refused
// preflight, the request itself) from it. A request without an Origin is no
// cross-origin request (the admin pages' own, or no browser at all) and
// keeps the headers it always had. Stateless; any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarnwick::ginutils {

struct CorsHeader {
  std::string_view name;
  std::string_view value;
};

// The five cross-origin headers, in this order; "Access-Control-Allow-Origin"
// comes first, "*" here, the admitted origin itself in a reply to one.
std::span<const CorsHeader> CorsHeaders();

// Whether an Origin header value ("http://192.168.1.1:8080") names the
// host:port of the Host header ("192.168.1.1:8080"); letter case aside.
bool IsOwnOrigin(std::string_view origin, std::string_view host);

// Whether an origin matches one of the listed ones; an entry's blanks at
// either end and a trailing "/" do not count, nor does letter case.
bool OriginListed(std::string_view origin, std::span<const std::string> listed);

// The step: adds the headers through set(name, value) and tells whether the
// request is a preflight ("OPTIONS"), which the chain answers with 204 and
// no body. origin is the request's Origin header ("" when absent), host its
// Host header; listed(origin) is asked only for an origin other than the
// pages' own. Every reply says that it varies with the Origin, so no cache
// hands one origin's reply to another.
struct CorsStep {
  template <class Listed, class SetHeader>
  bool operator()(std::string_view method, std::string_view origin, std::string_view host,
                  Listed&& listed, SetHeader&& set) const {
    set("Vary", "Origin");
    if (origin.empty()) {
      for (const auto& h : CorsHeaders()) set(h.name, h.value);
    } else if (IsOwnOrigin(origin, host) || listed(origin)) {
      set(CorsHeaders()[0].name, origin);
      for (const auto& h : CorsHeaders().subspan(1)) set(h.name, h.value);
    }
    return method == "OPTIONS";
  }
};
inline CorsStep Cors() { return {}; }

}  // namespace tarnwick::ginutils
