#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Flood control for the log: a message may appear `burst` times within one
// second; further copies in that second are only counted, and once the second
// is over one summary line reports how many were left out. Any message tells
// the throttle the time, so summaries of floods that stopped come out with the
// next line of any kind (or with flush()). Not thread-safe: vqLog serialises.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kBurst = 5;
    static constexpr std::chrono::seconds kWindow{1};

    explicit LogThrottle(size_t burst = kBurst) : burst_(burst) {}

    // The messages to write now, in order: summaries of windows that ended,
    // then `message` itself unless it is over its burst.
    std::vector<std::string> admit(std::string_view message, Clock::time_point now);
    // Summaries of every window that ended by `now` (all of them if `everything`).
    std::vector<std::string> flush(Clock::time_point now, bool everything = false);

    static std::string summary(std::string_view message, uint64_t omitted);

private:
    struct Window {
        Clock::time_point start;
        uint64_t seen = 0;
        uint64_t omitted = 0;
    };
    size_t burst_;
    std::unordered_map<std::string, Window> windows_;
    Clock::time_point nextSweep_{};
};
