#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/wlroots/UprightPicture.h"

namespace {

// A picture of 32-bit pixels, each a value of its own.
struct Pixels {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> values;
    uint32_t at(int32_t x, int32_t y) const { return values[size_t(y) * width + x]; }
};

Pixels numbered(int32_t width, int32_t height) {
    Pixels p{width, height, {}};
    for (int32_t i = 0; i < width * height; ++i) p.values.push_back(0x01000000u + uint32_t(i));
    return p;
}

Pixels mirrored(const Pixels& s) {
    Pixels p{s.width, s.height, {}};
    for (int32_t y = 0; y < s.height; ++y)
        for (int32_t x = 0; x < s.width; ++x) p.values.push_back(s.at(s.width - 1 - x, y));
    return p;
}

// Turned counter-clockwise by 90 degrees: the top-right corner becomes the top-left.
Pixels turnedLeft(const Pixels& s) {
    Pixels p{s.height, s.width, {}};
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t x = 0; x < p.width; ++x) p.values.push_back(s.at(s.width - 1 - y, x));
    return p;
}

// What a compositor's copy of an output with wl_output transform `t` holds
// when the user sees `upright`: mirrored for the flipped ones, then turned
// counter-clockwise by 90 degrees per step.
Pixels copyOf(const Pixels& upright, int32_t t) {
    Pixels p = t >= 4 ? mirrored(upright) : upright;
    for (int32_t i = 0; i < t % 4; ++i) p = turnedLeft(p);
    return p;
}

// `p` in rows of `stride` bytes, bottom row first when `bottomUp` (a copy
// the compositor flags as y-inverted).
std::vector<uint8_t> laidOut(const Pixels& p, int32_t stride, bool bottomUp) {
    std::vector<uint8_t> bytes(size_t(stride) * p.height, 0xee);
    for (int32_t y = 0; y < p.height; ++y) {
        const int32_t row = bottomUp ? p.height - 1 - y : y;
        std::memcpy(&bytes[size_t(row) * stride], &p.values[size_t(y) * p.width],
                    size_t(p.width) * 4);
    }
    return bytes;
}

Pixels read(const wlroots::UprightPicture::View& v) {
    Pixels p{v.width, v.height, {}};
    for (int32_t y = 0; y < v.height; ++y)
        for (int32_t x = 0; x < v.width; ++x) {
            uint32_t value;
            std::memcpy(&value, v.pixels + ptrdiff_t(y) * v.stride + x * 4, 4);
            p.values.push_back(value);
        }
    return p;
}

TEST(UprightPicture, EveryTransformComesBackAsTheUserSeesIt) {
    struct Case {
        std::string name;
        int32_t transform;
        int32_t padding;  // bytes beyond each row
        bool bottomUp;
    };
    const std::vector<Case> cases = {
        {"normal", 0, 0, false},
        {"turned by 90", 1, 0, false},
        {"turned by 180", 2, 0, false},
        {"turned by 270", 3, 0, false},
        {"flipped", 4, 0, false},
        {"flipped, turned by 90", 5, 0, false},
        {"flipped, turned by 180", 6, 0, false},
        {"flipped, turned by 270", 7, 0, false},
        {"turned by 90, padded rows", 1, 12, false},
        {"flipped, turned by 270, padded rows", 7, 8, false},
        {"turned by 90, bottom row first", 1, 4, true},
        {"flipped, bottom row first", 4, 0, true},
        {"normal, bottom row first", 0, 0, true},
    };
    // Not square, so a turn the wrong way shows in the sides too.
    const Pixels upright = numbered(5, 3);
    wlroots::UprightPicture turner;  // one kept across calls, as the stream does
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Pixels copy = copyOf(upright, c.transform);
        const int32_t stride = copy.width * 4 + c.padding;
        const auto bytes = laidOut(copy, stride, c.bottomUp);
        wlroots::UprightPicture::View view{bytes.data(), stride, copy.width, copy.height};
        if (c.bottomUp) {
            view.pixels += size_t(stride) * (copy.height - 1);
            view.stride = -stride;
        }
        const Pixels got = read(turner.apply(view, c.transform));
        ASSERT_EQ(got.width, upright.width);
        ASSERT_EQ(got.height, upright.height);
        EXPECT_EQ(got.values, upright.values);
    }
}

}  // namespace
