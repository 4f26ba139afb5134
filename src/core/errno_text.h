// The system's texts for errno values, written the way the rest of the
// program's messages are. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tarnwick::core {

// "no such file or directory": strerror's text with a lower-case first
// letter, except where the text opens with an acronym ("RPC struct is bad").
std::string ErrnoText(int e);

// An Error with code e and the message "<what>: <ErrnoText(e)>"
// ("open /etc/x: permission denied").
Error ErrnoError(int e, std::string_view what);

}  // namespace tarnwick::core
