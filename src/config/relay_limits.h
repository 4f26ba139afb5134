// The relay engine's process-wide limits (base/globals.h) as the base
// settings give them. ApplyRelayLimits is their one writer: start-up, the
// settings route, reload and restore call it; a store never writes them, so
// a test's own store leaves the process's limits as they were. Any thread.
#pragma once

#include "config/program_configure.h"

namespace tarnwick::config {

// Copies "GlobalMaxConnections", "ProxyCountLimit" and "TCPKernelFastPath"
// of `b` into the relay engine (the fast path's self-test runs the first
// time it is on). The caller holds the configuration lock (either way) over the
// record `b` belongs to, or runs before any other thread: every change of
// the settings is then followed by an apply that no older one overtakes.
void ApplyRelayLimits(const BaseConfigure& b);

// The same for the process's current settings, under the shared lock.
void ApplyStoredRelayLimits();

}  // namespace tarnwick::config
