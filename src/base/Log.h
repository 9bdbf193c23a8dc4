#pragma once

#include <string>
#include <string_view>

// One log line on standard error: "[<UTC ISO 8601>Z] <message>\n", written with a
// single write() so lines from different threads never interleave. Thread-safe,
// keeps no state, never fails visibly.
void vqLog(std::string_view message);

// The line vqLog writes for `message` at `unixSeconds`; exposed for tests.
std::string formatLogLine(std::string_view message, long long unixSeconds);
