// JSON record codec: records list their members once (JsonFields, found by
// ADL) and are written and read through boost::json values with the program's
// conventions. Stateless; every function may be called from any thread.
//
// Writing: record members in declared order, std::map keys in byte order,
// std::optional<std::vector<T>> nullopt as null and engaged (even empty) as [],
// a plain std::vector<T> always as an array; <, >, & and U+2028/U+2029 escaped,
// invalid UTF-8 bytes written as \ufffd.
// Reading: a key matches its member exactly or without regard to ASCII letter
// case (an exact match wins); unknown keys are ignored; missing or null
// members keep their value; a wrong JSON type or a number out of the member's
// range fails with an error naming the key.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/jsonrec_fields.h"
#include "core/result.h"

namespace tarnwick::core::jsonrec {

enum class Layout {
  kCompact,  // no whitespace at all
  kFile,     // one member or element per line, one tab per nesting level
};

// Text of a value with the program's escaping. kFile writes no final line end.
std::string Serialize(const boost::json::value& v, Layout layout = Layout::kCompact);
// Compact, with every object's keys in byte order (reply envelopes).
std::string SerializeSorted(const boost::json::value& v);
// Parses one JSON text; the error reads "json: <what> at offset <n>".
core::Result<boost::json::value> Parse(std::string_view text);
// Whether s is valid UTF-8 (no overlong forms, no surrogates): what the
// writer keeps as it is rather than writing \ufffd.
bool IsValidUtf8(std::string_view s);

namespace detail {

template <class T>
concept Record = requires { JsonFields(static_cast<const T*>(nullptr)); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The dotted key path of the member being read, for error messages. Lives on
// the stack of the reading calls.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;
};

std::string PathText(const Path* p);
std::string JsonKindText(const boost::json::value& v);  // "string", "number 1.5", ...
core::Error TypeError(const boost::json::value& v, const Path* p, std::string_view want);

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (kInteger<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + TypeName<typename T::mapped_type>();
  } else {
    return "object";
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsVector<T>::value || IsStringMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return true;
    if constexpr (IsVector<typename T::value_type>::value) return v->empty();
    return false;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else {
    return false;  // records are never left out
  }
}

}  // namespace detail

template <class T>
boost::json::value ToValue(const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return boost::json::value(v);
  } else if constexpr (kInteger<T> && std::is_signed_v<T>) {
    return boost::json::value(static_cast<int64_t>(v));
  } else if constexpr (kInteger<T>) {
    return boost::json::value(static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return boost::json::value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return boost::json::value(boost::json::string_view(std::string_view(v)));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return nullptr;
    return ToValue(*v);
  } else if constexpr (IsVector<T>::value) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(ToValue(e));
    return a;
  } else if constexpr (IsStringMap<T>::value) {
    boost::json::object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.emplace(k, ToValue(e));  // std::map order is byte order
    return o;
  } else if constexpr (Record<T>) {
    boost::json::object o;
    std::apply(
        [&](const auto&... f) {
          (((f.flags & kOmitEmpty) && IsEmpty(v.*(f.member))
                ? void()
                : void(o.emplace(f.key, ToValue(v.*(f.member))))),
           ...);
        },
        JsonFields(static_cast<const T*>(nullptr)));
    return o;
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

namespace detail {

template <class T>
core::Status FromValueAt(const boost::json::value& v, T& out, const Path* p);

template <class T>
core::Status IntegerFrom(const boost::json::value& v, T& out, const Path* p) {
  if (v.is_int64()) {
    const int64_t x = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max())
        return TypeError(v, p, TypeName<T>());
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > std::numeric_limits<T>::max())
        return TypeError(v, p, TypeName<T>());
    }
    out = static_cast<T>(x);
    return core::Ok();
  }
  if (v.is_uint64()) {
    const uint64_t x = v.get_uint64();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return TypeError(v, p, TypeName<T>());
    out = static_cast<T>(x);
    return core::Ok();
  }
  return TypeError(v, p, TypeName<T>());  // a fraction or exponent is never an integer
}

template <class M>
core::Status MemberFrom(const boost::json::value& v, M& out, const Path* p, const char* key) {
  const Path child{p, key};
  return FromValueAt(v, out, &child);
}

template <class T>
core::Status RecordFrom(const boost::json::value& v, T& out, const Path* p) {
  if (!v.is_object()) return TypeError(v, p, TypeName<T>());
  const auto fields = JsonFields(static_cast<const T*>(nullptr));
  constexpr size_t n = std::tuple_size_v<std::remove_cv_t<decltype(fields)>>;
  if constexpr (n == 0) {
    return core::Ok();
  } else {
    return [&]<size_t... I>(std::index_sequence<I...>) -> core::Status {
      const std::array<const char*, n> keys{std::get<I>(fields).key...};
      for (const auto& kv : v.get_object()) {
        const std::string_view key(kv.key().data(), kv.key().size());
        // An exact match wins over the first member equal without regard to case.
        size_t hit = n;
        for (size_t i = 0; i < n && hit == n; ++i)
          if (key == keys[i]) hit = i;
        for (size_t i = 0; i < n && hit == n; ++i)
          if (core::EqualFold(key, keys[i])) hit = i;
        if (hit == n) continue;  // unknown keys are ignored
        core::Status st;
        ((I == hit ? void(st = MemberFrom(kv.value(), out.*(std::get<I>(fields).member), p, keys[I]))
                   : void()),
         ...);
        if (!st.ok()) return st;
      }
      return core::Ok();
    }(std::make_index_sequence<n>{});
  }
}

template <class T>
core::Status FromValueAt(const boost::json::value& v, T& out, const Path* p) {
  if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
    return core::Ok();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return core::Ok();
    }
    typename T::value_type x{};
    if (out) x = std::move(*out);
    auto st = FromValueAt(v, x, p);
    if (!st.ok()) return st;
    out = std::move(x);
    return core::Ok();
  } else {
    if (v.is_null()) {
      // null leaves scalars, records and maps alone and empties a list
      if constexpr (IsVector<T>::value) out.clear();
      return core::Ok();
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, p, TypeName<T>());
      out = v.get_bool();
      return core::Ok();
    } else if constexpr (kInteger<T>) {
      return IntegerFrom(v, out, p);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d;
      if (v.is_double()) {
        d = v.get_double();
      } else if (v.is_int64()) {
        d = static_cast<double>(v.get_int64());
      } else if (v.is_uint64()) {
        d = static_cast<double>(v.get_uint64());
      } else {
        return TypeError(v, p, TypeName<T>());
      }
      if (std::abs(d) > static_cast<double>(std::numeric_limits<T>::max()))
        return TypeError(v, p, TypeName<T>());
      out = static_cast<T>(d);
      return core::Ok();
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, p, TypeName<T>());
      out.assign(v.get_string().data(), v.get_string().size());
      return core::Ok();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, p, TypeName<T>());
      const auto& a = v.get_array();
      T list;
      list.reserve(a.size());
      for (const auto& e : a) {
        typename T::value_type x{};
        auto st = FromValueAt(e, x, p);
        if (!st.ok()) return st;
        list.push_back(std::move(x));
      }
      out = std::move(list);
      return core::Ok();
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(v, p, TypeName<T>());
      for (const auto& kv : v.get_object()) {
        typename T::mapped_type x{};
        const Path child{p, std::string_view(kv.key().data(), kv.key().size())};
        auto st = FromValueAt(kv.value(), x, &child);
        if (!st.ok()) return st;
        out[std::string(kv.key())] = std::move(x);
      }
      return core::Ok();
    } else if constexpr (Record<T>) {
      return RecordFrom(v, out, p);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

}  // namespace detail

// Reads v into out. Members the value does not name keep their value in out.
template <class T>
core::Status FromValue(const boost::json::value& v, T& out) {
  return detail::FromValueAt(v, out, nullptr);
}

template <class T>
std::string Write(const T& v, Layout layout = Layout::kCompact) {
  return Serialize(ToValue(v), layout);
}

template <class T>
core::Status Read(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  return FromValue(*v, out);
}

}  // namespace tarnwick::core::jsonrec
