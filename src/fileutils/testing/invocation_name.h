// Test programs only: the invocation name the program folder is found from.
#pragma once

#include <string>

namespace tarnwick::fileutils {

// The invocation name GetCurrentDirectory works from ("" = the process's own
// command line).
void SetInvocationNameForTest(std::string name);

}  // namespace tarnwick::fileutils
