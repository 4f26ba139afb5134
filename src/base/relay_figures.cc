#include "base/relay_figures.h"

namespace tarnwick::base {

RelayFigures::RelayFigures(size_t targets) : targets_(targets), dials_(std::make_unique<Dial[]>(targets)) {}

void RelayFigures::NoteDial(size_t i, bool ok) {
  if (i >= targets_) return;
  Dial& d = dials_[i];
  if (!ok) d.failures.fetch_add(1, std::memory_order_relaxed);
  // A store only when the state flips: a healthy target's dials only read
  // the line, so it stays shared between the loops' caches.
  const int8_t v = ok ? 1 : 0;
  if (d.last.load(std::memory_order_relaxed) != v) d.last.store(v, std::memory_order_relaxed);
}

}  // namespace tarnwick::base
