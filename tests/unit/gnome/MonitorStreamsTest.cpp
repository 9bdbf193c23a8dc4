/*
 * Checks how a point of the desktop layout is turned into a monitor index and a pixel of that
 * monitor's stream. Each case gives the monitors, a point and the expected result, or no value
 * when there are no monitors. Points outside the monitors are expected on the nearest edge pixel.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/gnome/MonitorStreams.h"

namespace {

using gnome::MonitorStream;

// Rectangle in layout units, then the stream's size in pixels.
MonitorStream monitor(double x, double y, double width, double height, int streamWidth,
                      int streamHeight) {
    // The rectangle is stored as width, height, x, y, while the arguments come as x, y, width,
    // height.
    return {"", {width, height, x, y}, "", streamWidth, streamHeight};
}

struct Want {
    size_t monitor;
    double x, y;
};

struct Case {
    const char* name;
    std::vector<MonitorStream> monitors;
    double x, y;
    std::optional<Want> expected;
};

const std::vector<MonitorStream> kSideBySide = {monitor(0, 0, 1280, 720, 1280, 720),
                                                monitor(1280, 0, 800, 600, 800, 600)};

TEST(MonitorStreams, PointsGoOnTheStreamOfTheMonitorHoldingThem) {
    // The monitor's origin is subtracted, the rest scaled by stream size over layout size, and the
    // fraction dropped last. At scale 2, 640.75 becomes 1281.5 and then 1281; dropping the
    // fraction first would give 1280. At 1.5, 100.4 becomes 150.6 and then 150. Limits apply too:
    // y 700 on the 600-row monitor gives 599.
    const std::vector<Case> cases = {
        {"on the primary", kSideBySide, 640.7, 360.2, Want{0, 640, 360}},
        {"on the second: its own pixels", kSideBySide, 1280 + 400.5, 300, Want{1, 400, 300}},
        {"the shared edge is the second's first pixel", kSideBySide, 1280, 10, Want{1, 0, 10}},
        {"below the shorter monitor: its bottom row", kSideBySide, 1500, 700, Want{1, 220, 599}},
        {"beyond the layout: the nearest monitor's last pixel", kSideBySide, 5000, -40,
         Want{1, 799, 0}},
        {"left of the primary, at a negative origin",
         {monitor(0, 0, 1920, 1080, 1920, 1080), monitor(-1280, 0, 1280, 1024, 1280, 1024)},
         -1,
         1023.9,
         Want{1, 1279, 1023}},
        {"a stream counting a monitor scaled by 2 in pixels",
         {monitor(0, 0, 1280, 800, 2560, 1600)},
         640.75,
         400.25,
         Want{0, 1281, 800}},
        {"one scaled by 1.5",
         {monitor(0, 0, 1920, 1080, 1920, 1080), monitor(1920, 0, 1280, 720, 1920, 1080)},
         1920 + 100.4,
         719.9,
         Want{1, 150, 1079}},
        {"turned by 90 degrees: the layout's upright rectangle",
         {monitor(0, 0, 1920, 1080, 1920, 1080), monitor(1920, 0, 1080, 1920, 1080, 1920)},
         1920 + 1079.5,
         1500,
         Want{1, 1079, 1500}},
        {"a stream of unknown size: layout units",
         {monitor(100, 50, 640, 480, 0, 0)},
         420,
         60,
         Want{0, 320, 10}},
        {"no monitors", {}, 10, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = gnome::streamPointAt(c.monitors, c.x, c.y);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // Both sides are empty here, so there is nothing to compare and reading them would be
        // invalid.
        if (!got) continue;
        EXPECT_EQ(got->monitor, c.expected->monitor);
        EXPECT_EQ(got->x, c.expected->x);
        EXPECT_EQ(got->y, c.expected->y);
    }
}

}  // namespace
