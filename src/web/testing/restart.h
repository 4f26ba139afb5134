// Test programs only: what the admin restart does, replaced.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnwick::web {

// Tests replace what the restart task does with the saved command line, and
// re-arm the once-flag.
using RestartAction = std::function<void(const std::vector<std::string>& args)>;
void SetRestartActionForTest(RestartAction action);
void ResetRestartForTest();

}  // namespace tarnwick::web
