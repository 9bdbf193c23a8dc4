#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Log.h"
#include "base/LogThrottle.h"
#include "support/StderrCapture.h"

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

namespace {

const LogThrottle::Clock::time_point t0{};

// Feeds `count` copies of `message` at `at`, collecting what would be written.
void feed(LogThrottle& throttle, Lines& out, const std::string& message, int count,
          LogThrottle::Clock::time_point at) {
    for (int i = 0; i < count; ++i) {
        for (auto& line : throttle.admit(message, at)) out.push_back(line);
    }
}

}  // namespace

TEST(LogThrottle, FloodKeepsTheFirstLinesThenOneSummaryPerSecond) {
    LogThrottle throttle(3);
    Lines out;
    feed(throttle, out, "pending pool full", 1000, t0);
    EXPECT_EQ(out, Lines(3, "pending pool full"));

    // The next second starts with the summary of the last one, then its own burst.
    out.clear();
    feed(throttle, out, "pending pool full", 500, t0 + 1s);
    Lines expected{LogThrottle::summary("pending pool full", 997)};
    expected.insert(expected.end(), 3, "pending pool full");
    EXPECT_EQ(out, expected);
}

TEST(LogThrottle, LinesUnderTheBurstAndDistinctLinesPassUntouched) {
    LogThrottle throttle(3);
    Lines out;
    for (int i = 0; i < 50; ++i) {
        for (auto& line : throttle.admit("line " + std::to_string(i), t0)) out.push_back(line);
    }
    EXPECT_EQ(out.size(), 50u);
    // Spread over seconds, a repeated line is never throttled.
    out.clear();
    for (int i = 0; i < 10; ++i) feed(throttle, out, "tick", 1, t0 + std::chrono::seconds(i));
    EXPECT_EQ(out, Lines(10, "tick"));
}

TEST(LogThrottle, SummaryOfAStoppedFloodComesWithTheNextOtherLineOrTheFlush) {
    LogThrottle throttle(2);
    Lines out;
    feed(throttle, out, "refused", 10, t0);
    feed(throttle, out, "other", 1, t0 + 1500ms);
    EXPECT_EQ(out, (Lines{"refused", "refused", LogThrottle::summary("refused", 8), "other"}));

    LogThrottle second(2);
    out.clear();
    feed(second, out, "refused", 4, t0);
    EXPECT_TRUE(second.flush(t0 + 100ms).empty());  // the second is not over yet
    EXPECT_EQ(second.flush(t0 + 100ms, true), Lines{LogThrottle::summary("refused", 2)});
    EXPECT_TRUE(second.flush(t0 + 5s, true).empty());  // reported once only
}

TEST(Log, RepeatedLinesAreSummarisedOnStandardError) {
    StderrCapture capture;
    for (int i = 0; i < 200; ++i) vqLog("flood line");
    vqLogFlush();
    Lines expected(LogThrottle::kBurst, "flood line");
    expected.push_back(LogThrottle::summary("flood line", 200 - LogThrottle::kBurst));
    auto messages = capture.messages();
    // The loop runs in well under a second on any machine, but a second
    // boundary may split it: then two bursts and two summaries add up to 200.
    if (messages.size() == expected.size()) {
        EXPECT_EQ(messages, expected);
    } else {
        size_t plain = 0;
        uint64_t omitted = 0;
        for (auto& m : messages) {
            if (m == "flood line") {
                ++plain;
            } else {
                ASSERT_TRUE(m.starts_with("(repeated ")) << m;
                omitted += std::stoull(m.substr(10));
            }
        }
        EXPECT_EQ(plain + omitted, 200u);
        EXPECT_LE(messages.size(), 2 * expected.size());
    }
}
