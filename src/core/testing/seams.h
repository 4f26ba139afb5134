// Test programs only: the process's clock replaced, the in-memory log emptied.
#pragma once

#include "core/local_time.h"

namespace tarnwick::core {

void SetClockForTest(NanoClock clock);  // nullptr restores the real clock

// Empties the in-memory log and its same-instant state.
void WebLogsResetForTest();

}  // namespace tarnwick::core
