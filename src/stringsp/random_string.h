// Random texts for login keys and task keys, drawn from one process-wide
// generator seeded from the clock at first use. Callable from any thread;
// draws are serialised by a mutex.
#pragma once

#include <string>

namespace tarnwick::stringsp {

// length characters drawn uniformly from 0-9, a-z and A-Z; "" for length <= 0.
std::string GetRandomString(int length);

}  // namespace tarnwick::stringsp
