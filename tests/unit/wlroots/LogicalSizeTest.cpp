/*
 * Checks how a mode becomes a logical size: it is divided by the scale, and the sides are swapped
 * when the transform turns the picture by 90 or 270 degrees.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wayland/LogicalSize.h"

namespace {

TEST(LogicalSize, ModeAtScaleTurnedByTransform) {
    struct Case {
        std::string name;
        int32_t modeWidth, modeHeight, scale, transform;
        wayland::LogicalSize want;
    };
    // In these cases odd transforms swap the sides and even ones keep them. For example, 1600x1200
    // at scale 2 is 800x600, and transform 1 makes that 600x800.
    const std::vector<Case> cases = {
        {"normal", 1280, 720, 1, 0, {1280, 720}},
        {"turned by 90: portrait", 1280, 720, 1, 1, {720, 1280}},
        {"turned by 180: the sides stay", 1280, 720, 1, 2, {1280, 720}},
        {"turned by 270: portrait", 1280, 720, 1, 3, {720, 1280}},
        {"flipped only", 1280, 720, 1, 4, {1280, 720}},
        {"flipped and turned by 90", 1280, 720, 1, 5, {720, 1280}},
        {"flipped and turned by 270", 1280, 720, 1, 7, {720, 1280}},
        {"scale 2", 1600, 1200, 2, 0, {800, 600}},
        {"scale 2, turned by 90", 1600, 1200, 2, 1, {600, 800}},
        {"a scale below 1 counts as 1", 1280, 720, 0, 0, {1280, 720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = wayland::logicalSizeOf(c.modeWidth, c.modeHeight, c.scale, c.transform);
        EXPECT_EQ(got.width, c.want.width);
        EXPECT_EQ(got.height, c.want.height);
    }
}

}  // namespace
