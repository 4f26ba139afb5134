// The field table a record hands to the JSON codec (core/jsonrec.h). Kept
// apart so record headers can declare their JsonFields without pulling in
// the JSON library. Plain constexpr data; no threads involved.
#pragma once

namespace tarnwick::core::jsonrec {

inline constexpr int kOmitEmpty = 1;  // leave the key out when zero/false/empty

template <class R, class M>
struct Field {
  const char* key;
  M R::*member;
  int flags = 0;
};
template <class R, class M>
Field(const char*, M R::*) -> Field<R, M>;
template <class R, class M>
Field(const char*, M R::*, int) -> Field<R, M>;

}  // namespace tarnwick::core::jsonrec
