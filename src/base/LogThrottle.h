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
// - in total: a bucket of `reserve` lines refilled at `total` lines a second
//   over all kinds, summaries included, so free text a client controls (a file
//   name) cannot fill the journal either, while a burst of real activity (a
//   start-up, a dozen quick sessions: about 7 lines each) passes whole. What
//   the bucket leaves out is counted into one line "(N more lines left out in
//   the last second: ...)" a second.
// So any t seconds write at most reserve + total * t lines plus one summary a
// second, whatever comes in. Any message tells the throttle the time, so
// summaries of floods that stopped come out with the next line of any kind
// (or with flush()). Not thread-safe: vqLog serialises.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kBurst = 5;
    // A sustained flood writes 50 lines a second (about 5 KB/s, 430 MB a day
    // at worst, far under journald's default of 10000 lines in 30 s); the
    // reserve of 200 holds a start-up or a test's quick run of sessions.
    static constexpr size_t kTotal = 50;
    static constexpr size_t kReserve = 200;
    static constexpr std::chrono::seconds kWindow{1};

    explicit LogThrottle(size_t burst = kBurst, size_t total = kTotal, size_t reserve = kReserve)
        : burst_(burst), total_(total), reserve_(reserve), budget_{static_cast<double>(reserve)} {}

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
    // The total's bucket, and what it left out since `omittedSince`.
    struct Budget {
        double tokens = 0;
        Clock::time_point refilled{};
        uint64_t omitted = 0;
        Clock::time_point omittedSince{};
    };

    // Refills the bucket; the summary of what it left out once that is a second old.
    void rollBudget(Clock::time_point now, std::vector<std::string>& out);
    // Writes `line` if the total allows, else counts the `lines` it stands for.
    bool spend(std::string line, uint64_t lines, std::vector<std::string>& out);
    void sweep(Clock::time_point now, bool everything, std::vector<std::string>& out);

    size_t burst_;
    size_t total_;
    size_t reserve_;
    std::unordered_map<std::string, Window> windows_;  // by kind
    Budget budget_;
    Clock::time_point nextSweep_{};
};
