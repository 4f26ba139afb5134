// Test programs and benchmarks only: the relay's seams, each replacing one
// thing the relay otherwise takes from the system or from its own sizing.
#pragma once

#include "base/lookup_pool.h"
#include "base/udp_worker.h"

namespace tarnwick::base {

// Host-name lookups of targets go through f (null: the system resolver). It
// runs on a thread of the relay's lookup pool and may block there, as the
// system resolver does.
void SetTargetLookupForTest(TargetLookupFunc f);

// A fixed listening group size (0 restores the default).
void SetListenGroupSizeForTest(int n);

// Makes the target socket of a new UDP mapping (connected, non-blocking,
// close-on-exec), or -1 for a real UDP socket; null restores the default.
void SetUDPTargetSocketForTest(UDPTargetSocketFunc f);

// Caps the pipes the relay may use (0 forces the pooled-buffer copy); a
// negative value restores the default cap.
void SetPipeLimitForTest(int n);

// Makes the kernel fast path's program fail to load (true) at the next
// InitTCPFastPath, as on a kernel or with privileges that lack it.
void SetTCPFastPathLoadFailureForTest(bool fail);
// Connections in the kernel fast path now.
int FastLinkCountForTest();
// Forgets the fast path's self-test (and unloads the program), so that
// InitTCPFastPath runs again. No connection may be in the path.
void ResetTCPFastPathForTest();

}  // namespace tarnwick::base
