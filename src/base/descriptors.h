// The relay's share of the process's descriptors. The relay never takes the
// last kReservedDescriptors below the open-files limit, so the admin server
// (and the configuration file, /proc reads, a restart) can always get one:
// whatever exhausts the relay, the administrator can still reach the rules.
//
// Linux gives every new descriptor the lowest free number, so a descriptor
// numbered at or above limit - reserve means at most `reserve` are left:
// checking the number a call returned costs nothing. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::base {

inline constexpr int kReservedDescriptors = 64;

// True when fd (just opened by the relay) lies in the reserve; the caller
// closes it and fails as if the process had no descriptor left.
bool InDescriptorReserve(int fd);
// The soft open-files limit the reserve is measured against (read once;
// RefreshDescriptorLimit reads it again after a change).
long DescriptorLimit();
void RefreshDescriptorLimit();
// The text of a failure for lack of descriptors, as the socket layer words
// EMFILE.
std::string ReserveErrorText();

// Raises the soft open-files limit to the hard one and, where the process
// may (root or CAP_SYS_RESOURCE), the hard limit to what `connections`
// relayed connections need (two descriptors each, pipes, listeners,
// headroom) within the system's maximum. When the limit stays below that
// need it logs once how many connections it allows. Returns the soft
// limit now in force (-1: unlimited). report=false: no line.
long RaiseFileLimitFor(int64_t connections, bool report = true);

// Descriptors the relay may need for `connections` connections.
int64_t DescriptorsNeeded(int64_t connections);

// A proxy could not start for lack of descriptors: logs once (until a
// later start succeeds) that rules are left stopped.
void NoteStoppedForDescriptors();
void NoteStartedWithDescriptors();

}  // namespace tarnwick::base
