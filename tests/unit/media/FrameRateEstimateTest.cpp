#include <gtest/gtest.h>

#include <vector>

#include "media/FrameRateEstimate.h"

namespace {

// Frames every `intervalMicros` for `count` frames, starting after `from`.
int64_t feed(FrameRateEstimate& estimate, int64_t from, int64_t intervalMicros, int count) {
    for (int i = 1; i <= count; ++i) estimate.add(from + i * intervalMicros);
    return from + count * intervalMicros;
}

TEST(FrameRateEstimate, FollowsTheSourceWithinBoundsOfTheExpectedRate) {
    struct Case {
        const char* name;
        int32_t expected;
        int64_t interval;
        double fps;
    };
    const std::vector<Case> cases = {
        {"steady as expected", 60, 16667, 60.0},
        {"half the expected rate", 60, 33333, 30.0},
        {"faster than expected", 30, 16667, 60.0},
        {"a crawl counts as a quarter", 60, 500000, 15.0},
        {"a burst counts as double", 10, 1000, 20.0},
    };
    for (const Case& c : cases) {
        FrameRateEstimate estimate(c.expected);
        feed(estimate, 0, c.interval, 200);
        EXPECT_NEAR(estimate.fps(), c.fps, c.fps * 0.01) << c.name;
    }
}

TEST(FrameRateEstimate, APauseMovesTheEstimateByOneClampedIntervalOnly) {
    FrameRateEstimate estimate(30);
    int64_t t = feed(estimate, 0, 33333, 100);
    estimate.add(t + 60'000'000);  // a minute of still screen
    EXPECT_GT(estimate.fps(), 24.0);
    // Time stamps that repeat or go back change nothing.
    double before = estimate.fps();
    estimate.add(t);
    estimate.add(t + 60'000'000);
    EXPECT_DOUBLE_EQ(estimate.fps(), before);
}

TEST(FrameRateEstimate, ResetStartsOverAtTheNewRate) {
    FrameRateEstimate estimate(30);
    int64_t t = feed(estimate, 0, 33333, 100);
    estimate.reset(60);
    EXPECT_DOUBLE_EQ(estimate.fps(), 60.0);
    // The first frame after a reset has no interval yet.
    estimate.add(t + 10'000'000);
    EXPECT_DOUBLE_EQ(estimate.fps(), 60.0);
}

}  // namespace
