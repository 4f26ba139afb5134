// Counters a proxy keeps for the metrics page only: admissions refused by
// reason, the dial results per target, UDP datagrams dropped by reason.
// Each event costs one relaxed atomic operation on the thread that saw it;
// readers take relaxed loads and may see one counter ahead of another.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnwick::base {

// Why a new TCP connection was turned away. Labels in kRefusalLabels, in
// this order; a new reason is one more entry in both.
enum class Refusal : uint8_t { kLimit, kList };
inline constexpr std::array<const char*, 2> kRefusalLabels = {"limit", "list"};

// Why a UDP datagram (from a client, or a target's reply) was not passed on.
enum class UDPDrop : uint8_t {
  kQueueFull,      // a socket stayed full: the batch it belonged to is gone
  kOversize,       // a client's datagram longer than the package size
  kOversizeReply,  // a target's reply longer than the package size
  kList,           // the client failed the safe-mode check
  kNoMapping,      // no room for the client's mapping or socket (limits, descriptors)
  kLookup,         // the target's name did not resolve (or its lookup queue was full)
  kTargetsDown,    // every balance target is down
  kCap,            // over the rule's bandwidth cap
};
inline constexpr std::array<const char*, 8> kUDPDropLabels = {"queue_full", "oversize",   "oversize_reply",
                                                              "list",       "no_mapping", "lookup",
                                                              "targets_down", "cap"};

class RelayFigures {
 public:
  // One dial record per target: 1 for a single target, else one per
  // balance entry, in list order.
  explicit RelayFigures(size_t targets);

  void NoteRefused(Refusal r) { refused_[static_cast<size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  void NoteUDPDrop(UDPDrop r, int64_t n = 1) {
    udpDropped_[static_cast<size_t>(r)].fetch_add(n, std::memory_order_relaxed);
  }
  // The outcome of one dial of target i (out of range: ignored).
  void NoteDial(size_t i, bool ok);

  int64_t Refused(Refusal r) const { return refused_[static_cast<size_t>(r)].load(std::memory_order_relaxed); }
  int64_t UDPDropped(UDPDrop r) const {
    return udpDropped_[static_cast<size_t>(r)].load(std::memory_order_relaxed);
  }
  size_t Targets() const { return targets_; }
  int64_t DialFailures(size_t i) const { return dials_[i].failures.load(std::memory_order_relaxed); }
  // -1 before the first dial, else 1 when the last dial worked, 0 when it failed.
  int LastDial(size_t i) const { return dials_[i].last.load(std::memory_order_relaxed); }

 private:
  struct Dial {
    // Own cache line: every connection's dial writes it.
    alignas(64) std::atomic<int64_t> failures{0};
    std::atomic<int8_t> last{-1};
  };
  std::array<std::atomic<int64_t>, kRefusalLabels.size()> refused_{};
  std::array<std::atomic<int64_t>, kUDPDropLabels.size()> udpDropped_{};
  const size_t targets_;
  std::unique_ptr<Dial[]> dials_;
};

}  // namespace tarnwick::base
