/*
 * Checks how changed rectangles become a plan of what to read, and how reused buffers catch up on
 * frames they did not hold. planChanges yields either a list of rectangles or a whole read.
 * BufferFreshness takes each frame's plan with the buffer that receives it, and returns the areas
 * that buffer must update, or nothing when it needs a whole conversion. It remembers earlier
 * calls, so the order of the advance calls is part of each expectation.
 */
#include <gtest/gtest.h>

#include "platform/x11/BufferFreshness.h"
#include "platform/x11/ChangedArea.h"

namespace {

using x11::BufferFreshness;
using x11::ChangePlan;
using x11::planChanges;
using x11::Rect;

constexpr int32_t W = 1920, H = 1080;

TEST(ChangedAreaTest, ClipsWidensToEvenCornersAndMerges) {
    struct Case {
        const char* what;
        std::vector<Rect> in;
        std::vector<Rect> out;
    };
    // Left and top round down to even, right and bottom round up: {10, 10, 5, 3} ends at 15, 13,
    // which becomes 16, 14 and so 6 by 4. Gaps of 10 and 20 pixels still merge, while one of 290
    // does not.
    const Case cases[] = {
        {"even rectangle kept", {{100, 200, 40, 20}}, {{100, 200, 40, 20}}},
        {"odd corners widen outwards", {{101, 57, 1, 1}}, {{100, 56, 2, 2}}},
        {"odd size widens", {{10, 10, 5, 3}}, {{10, 10, 6, 4}}},
        {"at the right and bottom edges", {{1917, 1077, 3, 3}}, {{1916, 1076, 4, 4}}},
        {"clipped to the picture",
         {{-10, -20, 30, 40}, {1900, 1070, 100, 100}},
         {{0, 0, 20, 20}, {1900, 1070, 20, 10}}},
        {"outside the picture dropped", {{1920, 0, 10, 10}, {0, -50, 10, 50}, {5, 5, 0, 4}}, {}},
        {"near rectangles merged into their bounding box",
         {{100, 100, 10, 10}, {120, 100, 10, 10}},
         {{100, 100, 30, 10}}},
        {"far rectangles kept apart",
         {{100, 100, 10, 10}, {400, 100, 10, 10}},
         {{100, 100, 10, 10}, {400, 100, 10, 10}}},
        {"a chain merges transitively",
         {{0, 0, 10, 10}, {30, 0, 10, 10}, {60, 0, 10, 10}, {90, 0, 10, 10}},
         {{0, 0, 100, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChangePlan plan = planChanges(c.in, W, H);
        EXPECT_FALSE(plan.full);
        EXPECT_EQ(plan.rects, c.out);
    }
    // An odd-sized picture: widening stops at its last column and row.
    EXPECT_EQ(planChanges({{5, 5, 2, 2}}, 7, 7).rects, (std::vector<Rect>{{4, 4, 3, 3}}));
}

TEST(ChangedAreaTest, FallsBackToAWholeReadForLargeOrScatteredChanges) {
    // 600 of 1080 full-width rows are about 56% of the picture, 500 are about 46%.
    EXPECT_TRUE(planChanges({{0, 0, 1920, 600}}, W, H).full) << "most of the picture";
    EXPECT_FALSE(planChanges({{0, 0, 1920, 500}}, W, H).full) << "under half";
    std::vector<Rect> scattered;
    // Neighbours sit 100 pixels apart in x and 500 in y, too far to merge, so all 17 remain
    // separate.
    for (int i = 0; i < 17; ++i) scattered.push_back({i * 100, (i % 2) * 500, 4, 4});
    EXPECT_TRUE(planChanges(scattered, W, H).full) << "too many separate reads";
    // Sixteen separate rectangles are still read in part, one more is not.
    scattered.pop_back();
    EXPECT_EQ(planChanges(scattered, W, H).rects.size(), 16u);
    // These boxes are identical and would merge into one, so the number of boxes coming in can
    // force a whole read by itself.
    std::vector<Rect> flood(200, Rect{10, 10, 2, 2});
    EXPECT_TRUE(planChanges(flood, W, H).full) << "a flood of boxes";
    EXPECT_TRUE(planChanges({}, W, H).empty());
}

TEST(ChangedAreaTest, BuffersGetWhatTheyMissedSinceTheyLastHeldAFrame) {
    BufferFreshness freshness;
    // Only the addresses serve as buffer identities; the values are not used.
    int a = 0, b = 0, c = 0;  // three pooled buffers, by address
    ChangePlan first{true, {}};
    ChangePlan step1{false, {{0, 0, 10, 10}}};
    ChangePlan step2{false, {{500, 500, 10, 10}}};
    ChangePlan step3{false, {{1000, 0, 2, 2}}};

    EXPECT_FALSE(freshness.advance(&a, first, W, H)) << "a new buffer is converted whole";
    EXPECT_FALSE(freshness.advance(&b, step1, W, H)) << "b is new too";
    // a held the first picture: it missed step1 and step2.
    auto missed = freshness.advance(&a, step2, W, H);
    ASSERT_TRUE(missed);
    // The result includes the current step as well as the skipped ones, oldest first.
    EXPECT_EQ(*missed, (std::vector<Rect>{{0, 0, 10, 10}, {500, 500, 10, 10}}));
    // b held step1's picture: it missed step2 and step3.
    missed = freshness.advance(&b, step3, W, H);
    ASSERT_TRUE(missed);
    EXPECT_EQ(*missed, (std::vector<Rect>{{500, 500, 10, 10}, {1000, 0, 2, 2}}));
    // A whole change in between makes every older buffer whole again.
    EXPECT_FALSE(freshness.advance(&c, first, W, H));
    // a last held step2's picture, and the whole change given to c came after that, so step1's
    // small rectangle is not enough.
    EXPECT_FALSE(freshness.advance(&a, step1, W, H));
    // c received the whole picture itself, so it lacks only the two steps since: step1 and step2.
    missed = freshness.advance(&c, step2, W, H);
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->size(), 2u);
    // A buffer kept away for longer than the remembered steps.
    for (int i = 0; i < 40; ++i) freshness.advance(&b, step1, W, H);
    // a is now 41 steps behind, counting this one. Although they all name the same rectangle, the
    // history no longer reaches back to its last frame.
    EXPECT_FALSE(freshness.advance(&a, step1, W, H));
    // After a reset (the picture was replaced) nothing is partial.
    freshness.reset();
    // b got the latest frame before the reset and would otherwise need only a partial update.
    EXPECT_FALSE(freshness.advance(&b, step1, W, H));
}

}  // namespace
