#include <gtest/gtest.h>

#include "media/KeyframeSchedule.h"

namespace {

// Feeds frames `stepMicros` apart at `fps` and returns the indices at which
// the schedule asked for a keyframe.
std::vector<int> keyframesAt(KeyframeSchedule& schedule, int frames, int64_t stepMicros,
                             int32_t fps, int64_t start = 0) {
    std::vector<int> keys;
    for (int i = 0; i < frames; ++i) {
        int64_t pts = start + i * stepMicros;
        bool key = schedule.due(pts, fps);
        if (key) keys.push_back(i);
        schedule.record(key, pts);
    }
    return keys;
}

TEST(KeyframeSchedule, FirstFrameThenEveryTwiceFpsFrames) {
    KeyframeSchedule schedule;
    EXPECT_EQ(keyframesAt(schedule, 181, 33333, 30), (std::vector<int>{0, 60, 120, 180}));
}

TEST(KeyframeSchedule, TwoSecondsOfTimeStampsWhenFramesComeSlowly) {
    KeyframeSchedule schedule;
    // A capturer that skips unchanged frames: one frame every 500 ms at 30 fps.
    EXPECT_EQ(keyframesAt(schedule, 9, 500000, 30), (std::vector<int>{0, 4, 8}));
    KeyframeSchedule justUnder;
    EXPECT_EQ(keyframesAt(justUnder, 3, 999999, 30), (std::vector<int>{0}));
    // A busy encoder that takes every seventh frame: the frame at 1.87 s is
    // the keyframe, as the one after it would come 2.1 s after the last.
    KeyframeSchedule busy;
    EXPECT_EQ(keyframesAt(busy, 17, 233333, 30), (std::vector<int>{0, 8, 16}));
}

TEST(KeyframeSchedule, FollowsAFrameRateChangeAndCountsFromTheLastKeyframe) {
    // Frames 10 ms apart, so the frame count decides before the 2 s do.
    KeyframeSchedule schedule;
    EXPECT_EQ(keyframesAt(schedule, 61, 10000, 30), (std::vector<int>{0, 60}));
    // At 60 fps the next one is due 120 frames after the last keyframe.
    EXPECT_EQ(keyframesAt(schedule, 200, 10000, 60, 610000), (std::vector<int>{119}));
    // An encoder-made keyframe (scene cut, forced) restarts the count.
    KeyframeSchedule forced;
    keyframesAt(forced, 30, 33333, 30);
    forced.record(true, 30 * 33333);
    EXPECT_EQ(keyframesAt(forced, 60, 33333, 30, 31 * 33333), (std::vector<int>{59}));
}

TEST(KeyframeSchedule, TimeStampsGoingBackDoNotCountAsElapsed) {
    KeyframeSchedule schedule;
    schedule.record(true, 10'000'000);
    EXPECT_FALSE(schedule.due(0, 30));
    EXPECT_FALSE(schedule.due(11'999'999, 30));
    EXPECT_TRUE(schedule.due(12'000'000, 30));
    KeyframeSchedule nearMax;
    nearMax.record(true, std::numeric_limits<int64_t>::max() - 5);
    EXPECT_FALSE(nearMax.due(std::numeric_limits<int64_t>::max(), 30));
}

}  // namespace
