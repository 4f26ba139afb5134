// Parameter sets and the percent-encodings the provider APIs and the webhook
// need. Pure functions and a value type; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::util {

// Query parameters: name -> values in the order they were added; names kept
// in byte order, which is the order every encoding below writes them in.
class QueryValues {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces all values of `name` by one value.
  void Set(const std::string& name, std::string value) { m_[name] = {std::move(value)}; }
  void Add(const std::string& name, std::string value) { m_[name].push_back(std::move(value)); }
  void Del(const std::string& name) { m_.erase(name); }
  bool Has(const std::string& name) const { return m_.count(name) != 0; }
  // The first value of `name`, or empty.
  std::string Get(const std::string& name) const;
  bool Empty() const { return m_.empty(); }
  const Map& Values() const { return m_; }

  // "a=x+y&b=1%3A2": names in byte order, each name's values in stored
  // order, both through QueryEscape.
  std::string Encode() const;

 private:
  Map m_;
};

// Letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);
// The unreserved set of RFC 3986: letters, digits and "-._~" stay, every
// other byte (blank, "+" and "/" included) becomes "%XX".
std::string escape(std::string_view s);
// The second stage of Alidns's encoding, over QueryEscape's output: "+" ->
// "%20", and "%", "&", "*", "/", "=" -> "%25", "%26", "%2A", "%2F", "%3D".
std::string specialUrlEncode(std::string_view s);

// "a=1&b=x+y&c" -> {a,1},{b,"x y"},{c,""}, in the order written (decoded
// through QueryUnescape). Pieces with a malformed escape are dropped, as are
// empty pieces.
std::vector<std::pair<std::string, std::string>> ParseQueryPairs(std::string_view raw);
// The same pairs by name: {a:[1], b:["x y"], c:[""]}.
QueryValues ParseQuery(std::string_view raw);

}  // namespace tarnwick::util
