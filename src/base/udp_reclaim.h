// The process-wide connection count and the UDP client mappings that may
// give up their share of it.
//
// UDP client state is soft: a mapping was made by one datagram without a
// handshake, and the client's next datagram makes a new one. So at the
// global connection limit a new TCP connection or UDP client is not turned
// away while the process holds UDP mappings: it takes over the share of the
// longest-idle one (a mapping counts two), which that mapping's worker then
// closes on its own loop. A forged flood of UDP sources thus churns UDP
// mappings instead of shutting every rule out.
//
// Each UDP worker publishes two atomics: how many of its mappings nobody has
// claimed yet, and the rank of its next victim (the steady-clock stamp of
// its longest-idle mapping, later for clients that have shown they are
// real). A caller at the limit reads the registry's snapshot, picks the
// worker with the lowest rank and claims one mapping by decrementing that
// worker's count: from then on the caller owns the mapping's share of
// globalCurrentConnections, and the worker, told on its loop, closes a
// mapping without giving the share back. A mapping the worker closes for
// any other reason first takes from the unclaimed count; when every mapping
// is claimed the close settles a claim instead, so each claim is settled
// exactly once and the global count never passes the limit.
//
// Any thread. The registry's mutex is held only to copy or swap the
// snapshot; nothing here runs unless the global count is at its limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

namespace tarnwick::base {

// What a UDP worker offers to the global picker.
class UDPReclaimable {
 public:
  static constexpr int64_t kNoVictim = std::numeric_limits<int64_t>::max();
  // A mapping's share of globalCurrentConnections.
  static constexpr int64_t kMappingShare = 2;

  // Lower ranks go first; kNoVictim when the worker has no mapping.
  std::atomic<int64_t> reclaimRank{kNoVictim};
  // Mappings whose share no other thread has claimed.
  std::atomic<int64_t> reclaimable{0};

  // After a claim, on the claimer's thread: close one mapping on the
  // worker's own loop, its share kept by the claimer.
  virtual void ScheduleReclaim() = 0;

 protected:
  ~UDPReclaimable() = default;
};

void RegisterUDPReclaimable(std::shared_ptr<UDPReclaimable> r);
void UnregisterUDPReclaimable(const UDPReclaimable* r);

// For the worker, when it closes a mapping itself: true when the mapping's
// share was unclaimed and has been given back to the global count; false
// when a claim took it (the claimer holds the share).
bool ReleaseMappingShare(UDPReclaimable& r);

// Takes n (1 or 2) of the global connection count for the caller: from the
// room left under globalMaxConnections, else by claiming the longest-idle
// UDP mapping of the process (whose share of two covers n; the rest goes
// back). False when there is neither room nor a mapping to claim. The caller
// gives the count back with the usual AddCurrentConnections(-1) per unit.
bool AcquireGlobalConnections(int64_t n);

// Claims that took over a mapping's share, since the process started.
int64_t GlobalReclaims();

}  // namespace tarnwick::base
