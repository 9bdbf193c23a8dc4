#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Flood control for the log, in two layers:
// - per kind: lines that differ only in numbers, hex values or addresses
//   (kindOf) are one kind; a kind may appear `burst` times within one second,
//   further lines of it in that second are only counted, and once the second
//   is over one summary "(repeated N more times in the last second) <line>"
//   reports them with the last line left out as the example;
// - in total: at most `total` lines a second over all kinds, summaries
//   included, so free text a client controls (a file name) cannot fill the
//   journal either; what the cap leaves out is counted into one line
//   "(N more lines left out in the last second: ...)" when its second ends.
// So a window of one second writes at most total + 1 lines, whatever comes
// in. Any message tells the throttle the time, so summaries of floods that
// stopped come out with the next line of any kind (or with flush()).
// Not thread-safe: vqLog serialises.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kBurst = 5;
    // A server start or a session start writes about a dozen lines; 50 a second
    // leaves room for several at once and bounds a flood to a few KB/s.
    static constexpr size_t kTotal = 50;
    static constexpr std::chrono::seconds kWindow{1};

    explicit LogThrottle(size_t burst = kBurst, size_t total = kTotal)
        : burst_(burst), total_(total) {}

    // The messages to write now, in order: summaries of windows that ended,
    // then `message` itself unless its kind is over its burst or the total
    // is spent.
    std::vector<std::string> admit(std::string_view message, Clock::time_point now);
    // Summaries of every window that ended by `now` (all of them if `everything`).
    std::vector<std::string> flush(Clock::time_point now, bool everything = false);

    // The kind of a line: runs of digits, 0x-prefixed hex, whole words of hex
    // digits with a digit or 8 and more characters, and colon-separated hex
    // groups (IPv6, fingerprints) each become "#".
    static std::string kindOf(std::string_view message);
    static std::string summary(std::string_view message, uint64_t omitted);
    static std::string capSummary(uint64_t omitted, size_t total);

private:
    struct Window {
        Clock::time_point start;
        uint64_t seen = 0;
        uint64_t omitted = 0;
        std::string last;  // the last line left out, the summary's example
    };
    // The total's current second.
    struct Budget {
        Clock::time_point start;
        size_t written = 0;
        uint64_t omitted = 0;
    };

    // Ends the total's second if it is over, with its summary.
    void rollBudget(Clock::time_point now, std::vector<std::string>& out);
    // Writes `line` if the total allows, else counts the `lines` it stands for.
    bool spend(std::string line, uint64_t lines, std::vector<std::string>& out);
    void sweep(Clock::time_point now, bool everything, std::vector<std::string>& out);

    size_t burst_;
    size_t total_;
    std::unordered_map<std::string, Window> windows_;  // by kind
    Budget budget_;
    Clock::time_point nextSweep_{};
};
