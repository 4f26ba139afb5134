#include "web/http.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/format.h"
#include "util/url.h"
#include "util/query_encoding.h"

namespace tarnwick::web {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == key; });
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (core::EqualFold(k, name)) return v;
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return core::EqualFold(kv.first, name); });
}

std::string Request::Param(std::string_view name) const {
  if (params.empty() || name != paramName) return {};
  return params.front();
}

Request Request::Make(std::string method, std::string target, std::string body,
                      HeaderList headers, std::string remoteIP) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const size_t q = r.target.find('?');
  const std::string_view rawPath = std::string_view(r.target).substr(0, q);
  if (!util::PathUnescape(rawPath, r.path)) r.path = std::string(rawPath);
  if (q != std::string::npos) r.query = util::ParseQueryPairs(std::string_view(r.target).substr(q + 1));
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remoteIP = std::move(remoteIP);
  return r;
}

std::string SerializeEnvelope(const boost::json::object& envelope) {
  std::vector<const boost::json::key_value_pair*> order;
  order.reserve(envelope.size());
  for (const auto& kv : envelope) order.push_back(&kv);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  boost::json::object sorted;
  sorted.reserve(order.size());
  for (auto* kv : order) sorted.emplace(kv->key(), kv->value());
  return core::jsonrec::Serialize(sorted);
}

Reply Reply::Json(const boost::json::object& envelope, int status) {
  Reply r;
  r.status = status;
  r.contentType = std::string(kJSONType);
  r.envelope_ = envelope;
  r.serialize();
  return r;
}

Reply Reply::JsonText(std::string body, int status) {
  return Raw(status, std::string(kJSONType), std::move(body));
}

Reply Reply::Ok(std::string_view msg) { return Ret(0, msg); }
Reply Reply::Fail(std::string_view msg) { return Ret(1, msg); }

Reply Reply::Ret(int ret) {
  boost::json::object o;
  o["ret"] = ret;
  return Json(o);
}

Reply Reply::Ret(int ret, std::string_view msg) {
  boost::json::object o;
  o["msg"] = boost::json::string_view(msg.data(), msg.size());
  o["ret"] = ret;
  return Json(o);
}

Reply Reply::Text(int status, std::string body) {
  return Raw(status, "text/plain", std::move(body));
}

Reply Reply::Empty(int status) { return Raw(status, "", ""); }

Reply Reply::Raw(int status, std::string contentType, std::string body) {
  Reply r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

void Reply::serialize() {
  if (envelope_) body = SerializeEnvelope(*envelope_);
}

Reply& Reply::With(std::string_view key, boost::json::value value) & {
  if (!envelope_) {
    envelope_.emplace();
    contentType = std::string(kJSONType);
  }
  (*envelope_)[boost::json::string_view(key.data(), key.size())] = std::move(value);
  serialize();
  return *this;
}

Reply&& Reply::With(std::string_view key, boost::json::value value) && {
  With(key, std::move(value));
  return std::move(*this);
}

Reply& Reply::WithHeader(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply&& Reply::WithHeader(std::string name, std::string value) && {
  WithHeader(std::move(name), std::move(value));
  return std::move(*this);
}

core::Result<boost::json::value> ParseBodyObject(std::string_view body) {
  auto v = core::jsonrec::Parse(body);
  if (!v.ok()) return v.error();
  if (!v->is_object())
    return core::Errorf("json: cannot unmarshal %s into an object", core::jsonrec::detail::JsonKindText(*v));
  return std::move(*v);
}

// ---- Router ----

void Router::Add(std::string method, std::string path, bool tokenGuard, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(path), tokenGuard, std::move(h)});
}

void Router::AddScrapeable(std::string method, std::string path, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(path), true, std::move(h), true});
}

bool Router::matches(const Route& r, std::string_view path, std::string* param) const {
  const size_t colon = r.path.find("/:");
  if (colon == std::string::npos) return path == r.path;
  // "/wl/:url": the prefix up to and including the slash, then one
  // non-empty segment.
  const std::string_view prefix = std::string_view(r.path).substr(0, colon + 1);
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  const std::string_view seg = path.substr(prefix.size());
  if (seg.find('/') != std::string_view::npos) return false;
  if (param) *param = std::string(seg);
  return true;
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match m;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    if (matches(r, path, &m.param)) {
      m.route = &r;
      if (const size_t colon = r.path.find("/:"); colon != std::string::npos)
        m.paramName = r.path.substr(colon + 2);
      return m;
    }
  }
  if (path.empty() || path == "/") return m;
  const std::string other = path.back() == '/' ? std::string(path.substr(0, path.size() - 1))
                                               : std::string(path) + "/";
  for (const auto& r : routes_) {
    if (r.method == method && matches(r, other, nullptr)) {
      m.redirect = other;
      break;
    }
  }
  return m;
}

}  // namespace tarnwick::web
