#pragma once

#include <string>
#include <string_view>

// One log line on standard error: "[<UTC ISO 8601>Z] <message>\n", written with a
// single write() so lines from different threads never interleave. Thread-safe,
// never fails visibly. Lines of one kind (the same but for numbers and
// addresses) appear at most a few times a second, and all lines together at
// most LogThrottle::kTotal a second once a reserve for bursts is spent; the
// rest are counted into summary lines
// (LogThrottle), so a flood of refused connections cannot fill the journal.
void vqLog(std::string_view message);

// Writes the summaries still owed for throttled lines (at exit).
void vqLogFlush();

// Forgets what the throttle has counted, as at process start, without writing
// the summaries it owed; for tests that log one kind of line many times.
void vqLogResetThrottle();

// The line vqLog writes for `message` at `unixSeconds`; exposed for tests.
std::string formatLogLine(std::string_view message, long long unixSeconds);
