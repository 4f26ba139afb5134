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
  bool valid() const { return r >= 0; }
};

inline constexpr size_t kIdlePipesPerThread = 4;

// False when the cap is reached or no pipe can be made: the caller copies.
bool TakePipe(Pipe& p);
// An empty pipe goes back for reuse; one that may hold bytes is closed.
void ReleasePipe(Pipe& p, bool empty);

// Pipes open in the process (in use and idle).
int PipesOpen();
// The cap: 1/32 of the open-files limit, between 8 and 512.
int MaxPipes();

}  // namespace tarnwick::base
