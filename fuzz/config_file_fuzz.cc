// Configuration file texts from anywhere: reading never crashes, a text that
// reads writes a text that reads again, and from the second write on a save is
// a fixed point (same bytes), so nothing drifts from save to save. The first
// write may differ in spelling only: invalid UTF-8 is written as the escape
// \ufffd, which reads back as the character itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/store.h"

using tarnwick::config::ParseProgramConfigure;
using tarnwick::config::ProgramConfigureFileText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = ParseProgramConfigure(text);
  if (!first.ok()) return 0;
  auto second = ParseProgramConfigure(ProgramConfigureFileText(*first));
  if (!second.ok()) abort();
  const std::string written = ProgramConfigureFileText(*second);
  auto third = ParseProgramConfigure(written);
  if (!third.ok() || ProgramConfigureFileText(*third) != written) abort();
  return 0;
}
