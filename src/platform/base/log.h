// The process log: standard error, one line per message, each prefixed with
// the local date and time as "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes one line; adds the line break when the message has none. Control
// characters inside the message (line breaks among them) are written as
// escapes, so a message never spans lines. Thread-safe.
void Log(std::string_view message);

// Writes the line and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view message);

// The prefix for a given instant (seconds since the epoch), local time. Exposed for tests.
std::string LogPrefix(long long unixSeconds);

}  // namespace base
