// Test programs only: the process's login state, reset and read.
#pragma once

#include <string>

namespace tarnwick::web {

// A fresh login state: failure counter 0, no login key.
void ResetLoginStateForTest();
// The current login key, and the signing key (to forge tokens with chosen
// claims).
std::string CurrentLoginKeyForTest();
std::string SigningKeyForTest();

}  // namespace tarnwick::web
