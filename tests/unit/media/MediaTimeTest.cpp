/*
 * Checks the conversion of a value counted in ticks of a timescale into microseconds and into
 * other tick rates. Results go to the nearest integer, microsecond results that do not fit are
 * held at the int64 limits, and a timescale or target rate that is not usable gives an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <limits>

#include "media/MediaTime.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(MediaTime, MicrosRoundHalfAwayFromZero) {
    struct Case {
        int64_t value, timescale;
        std::optional<int64_t> micros;
    };
    const Case cases[] = {
        {1, 3, 333333},
        {5, 2, 2500000},
        {9, 30, 300000},
        {0, 30, 0},
        {2, 3, 666667},
        {1, 2000000, 1},  // 0.5 us
        {3, 2000000, 2},  // 1.5 us
        {-1, 2000000, -1},
        {-3, 2000000, -2},
        {1, 3000000, 0},  // 0.33 us
        {-1, 3000000, 0},
        {2, 3000000, 1},  // 0.67 us
        {-2, 3000000, -1},
        {-1, 3, -333333},
        {123456789500, 1000000000, 123456790},  // CLOCK_MONOTONIC in ns
        {-123456789500, 1000000000, -123456790},
        {kMax, 1000000000, kMax / 1000 + 1},  // ...775.807 rounds up; exact past 2^63
        {kMax, 1, kMax},                      // saturates
        {kMin, 1, kMin},
        {1, 0, std::nullopt},
        {1, -30, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MediaTime::toMicros(c.value, c.timescale), c.micros)
            << c.value << "/" << c.timescale;
}

TEST(MediaTime, RescalesToOtherTickRates) {
    EXPECT_EQ(MediaTime::rescale(1, 3, 1000), 333);
    EXPECT_EQ(MediaTime::rescale(1, 2000, 1000), 1);  // 0.5 ms
    // 1666667 us is 1666.667 ms, so it rounds up to 1667; 1/3 s above is 333.33 ms and rounds
    // down.
    EXPECT_EQ(MediaTime::rescale(1666667, 1000000, 1000), 1667);
    // A target rate of zero is refused with an empty result, like a zero timescale.
    EXPECT_EQ(MediaTime::rescale(1, 30, 0), std::nullopt);
}

}  // namespace
