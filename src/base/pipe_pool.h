// Pipes for splice(2), one pair per TCP direction while its bytes are in
// flight. Each loop thread keeps a few idle ones for reuse; the number open
// in the process is capped (a share of the open-files limit) so that pipes
// never crowd sockets out of the descriptor budget, and a pipe is never
// taken from the descriptors kept for the admin server. Take/Release on
// loop threads (the idle pipes are per thread); the cap is process-wide.
#pragma once

#include <cstddef>

namespace tarnwick::base {

struct Pipe {
  int r = -1;
  int w = -1;
  bool large = false;  // enlarged to kPipeBytes
  bool valid() const { return r >= 0; }
};

inline constexpr size_t kIdlePipesPerThread = 4;
// What a pipe is asked to hold. A splice moves at most what the pipe holds,
// and the default 64 KiB made eight bulk streams on two loops cost two
// splices per 64 KiB; a quarter of a MiB cut the relay's CPU per GB there by
// a sixth to a third. A larger one gained nothing measurable.
inline constexpr int kPipeBytes = 256 * 1024;

// False when the cap is reached or no pipe can be made: the caller copies.
bool TakePipe(Pipe& p);
// An empty pipe goes back for reuse; one that may hold bytes is closed.
void ReleasePipe(Pipe& p, bool empty);

// Pipes open in the process (in use and idle).
int PipesOpen();
// How many pipes may be enlarged to kPipeBytes: the kernel counts pipe
// pages per user, and a user past fs.pipe-user-pages-soft gets pipes of two
// pages (without privileges), so enlarged pipes stay within a quarter of
// that budget. Unlimited (the cap) when the soft limit is 0 or unreadable.
int MaxLargePipes();
// The cap: 1/32 of the open-files limit, between 8 and 512.
int MaxPipes();

}  // namespace tarnwick::base
