// The cross-origin step of the admin server's chain: the fixed reply headers
// and the preflight answer. Stateless; any thread.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick::ginutils {

struct CorsHeader {
  std::string_view name;
  std::string_view value;
};

// The five headers every request reaching the step gets, in this order.
std::span<const CorsHeader> CorsHeaders();

// The step: adds the headers through set(name, value) and tells whether the
// request is a preflight ("OPTIONS"), which the chain answers with 204 and
// no body.
struct CorsStep {
  template <class SetHeader>
  bool operator()(std::string_view method, SetHeader&& set) const {
    for (const auto& h : CorsHeaders()) set(h.name, h.value);
    return method == "OPTIONS";
  }
};
inline CorsStep Cors() { return {}; }

}  // namespace tarnwick::ginutils
