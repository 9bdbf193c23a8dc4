/*
 * Feeds tables of stream sizes and frame rates to two checks and compares both the verdict and the
 * exact refusal text. A start is checked by size and then by rate, a rate change by rate alone.
 * The upper rate limit is passed with each call, so one check can serve backends with different
 * limits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/StreamLimits.h"

namespace {

// The refusals are the backends' log lines: their words matter too.
TEST(StreamLimits, AStartTakesSidesAndRatesUpToTheirLimitsAndNamesTheFirstRefused) {
    struct Case {
        const char* name;
        DisplaySource::StreamConfig config;
        int64_t maxFps;
        std::string refusal;  // empty: taken
    };
    // Each side may run from 1 to kMaxStreamSide, which is 16384: one more prints as 16385 below.
    // In the last row size and rate are both bad, and only the size is named.
    const std::vector<Case> cases = {
        {"the smallest", {1, 1, 1}, 1000, ""},
        {"the largest", {kMaxStreamSide, kMaxStreamSide, 1000}, 1000, ""},
        {"a rate above this backend's", {1920, 1080, 1001}, 1000, "frame rate out of range: 1001"},
        {"no rate", {1920, 1080, 0}, 1000, "frame rate out of range: 0"},
        {"no width", {0, 1080, 30}, 1000, "size out of range: 0x1080"},
        {"a negative height", {1920, -1, 30}, 1000, "size out of range: 1920x-1"},
        {"too wide", {kMaxStreamSide + 1, 1080, 30}, 1000, "size out of range: 16385x1080"},
        {"too tall", {1920, kMaxStreamSide + 1, 30}, 1000, "size out of range: 1920x16385"},
        {"the size before the rate", {0, 0, 0}, 1000, "size out of range: 0x0"},
    };
    for (const Case& c : cases) {
        auto checked = checkStreamConfig(c.config, c.maxFps);
        EXPECT_EQ(checked.ok(), c.refusal.empty()) << c.name;
        // A taken config must leave the error empty, so this comparison holds for the good rows
        // too.
        EXPECT_EQ(checked.error(), c.refusal) << c.name;
    }
}

TEST(StreamLimits, ARateChangeTakesOneToTheBackendsLimit) {
    struct Case {
        int64_t fps;
        int64_t maxFps;
        std::string refusal;  // empty: taken
    };
    // The last row is added up in 64 bits, so the value just above INT32_MAX reaches the check as
    // 2147483648 instead of overflowing.
    const std::vector<Case> cases = {
        {1, 1000, ""},
        {1000, 1000, ""},
        {1001, 1000, "frame rate out of range: 1001"},
        {0, 1000, "frame rate out of range: 0"},
        {-30, 1000, "frame rate out of range: -30"},
        {INT32_MAX, INT32_MAX, ""},
        {int64_t(INT32_MAX) + 1, INT32_MAX, "frame rate out of range: 2147483648"},
    };
    for (const Case& c : cases) {
        auto checked = checkFrameRate(c.fps, c.maxFps);
        EXPECT_EQ(checked.ok(), c.refusal.empty()) << c.fps << " of " << c.maxFps;
        EXPECT_EQ(checked.error(), c.refusal) << c.fps << " of " << c.maxFps;
    }
}

}  // namespace
