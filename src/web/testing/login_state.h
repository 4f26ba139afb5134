// Test programs only: the process's login state, reset and read.
#pragma once

#include <string>

namespace tarnwick::web {

// A fresh login state: failure counter 0, no sessions, a fresh signing key
// in memory only.
void ResetLoginStateForTest();
// The signing key (to forge tokens with chosen claims).
std::string SigningKeyForTest();

}  // namespace tarnwick::web
