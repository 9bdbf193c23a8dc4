/*
 * Checks when a picture counts as changed against the one remembered from the call before. Each
 * test passes a small padded buffer to changed(), alters a pixel and passes it again with a list
 * of damaged rectangles, so the order of the calls matters: the first one only fills the memory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wlroots/PictureMemory.h"

namespace {

constexpr int32_t kWidth = 8, kHeight = 6;
// Rows padded beyond the picture, as compositors' buffers may be.
constexpr int32_t kStride = kWidth * 4 + 16;

struct Picture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(kStride) * kHeight, 0x40);
    // Writes the first byte of a four-byte pixel. Rows are 48 bytes apart, so (3, 1) is byte 60,
    // while x = kWidth + 1 in row 0 is byte 36, past the 32 bytes of picture and inside the
    // padding.
    void paint(int32_t x, int32_t y, uint8_t value) { bytes[size_t(y) * kStride + x * 4] = value; }
};

TEST(PictureMemory, OnlyNewPixelsWithinTheDamageCount) {
    struct Case {
        std::string name;
        std::vector<common::Rect> damage;
        int32_t paintX, paintY;  // -1: nothing painted
        bool changed;
    };
    const std::vector<Case> cases = {
        {"damage redrawn with the same pixels", {{0, 0, 4, 2}}, -1, -1, false},
        {"a pixel changed inside the damage", {{0, 0, 4, 2}}, 3, 1, true},
        {"a pixel changed in the second rectangle", {{0, 0, 2, 2}, {5, 4, 3, 2}}, 7, 5, true},
        {"no damage listed means all of it", {}, 6, 5, true},
        {"a change outside the damage is not looked at", {{0, 0, 2, 2}}, 7, 5, false},
        {"damage reaching past the picture is clipped", {{6, 4, 100, 100}}, 7, 5, true},
        {"in the row padding, not the picture", {{0, 0, 100, 100}}, kWidth + 1, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wlroots::PictureMemory memory;
        Picture picture;
        // A new memory has nothing to compare with, so this reports a change and stores the
        // unpainted picture.
        ASSERT_TRUE(memory.changed(picture.bytes.data(), kStride, kWidth, kHeight, {}));
        if (c.paintX >= 0) picture.paint(c.paintX, c.paintY, 0x99);
        EXPECT_EQ(memory.changed(picture.bytes.data(), kStride, kWidth, kHeight, c.damage),
                  c.changed);
    }
}

TEST(PictureMemory, RemembersWhatItSawSoAChangeCountsOnce) {
    wlroots::PictureMemory memory;
    Picture picture;
    EXPECT_TRUE(memory.changed(picture.bytes.data(), kStride, kWidth, kHeight, {}));
    picture.paint(2, 3, 0x10);
    EXPECT_TRUE(memory.changed(picture.bytes.data(), kStride, kWidth, kHeight, {{2, 3, 1, 1}}));
    // The whole picture is compared here, yet the painted pixel was stored by the call before and
    // no longer counts.
    EXPECT_FALSE(memory.changed(picture.bytes.data(), kStride, kWidth, kHeight, {}));
    // A new size is a new picture, as is one after forget().
    EXPECT_TRUE(memory.changed(picture.bytes.data(), kStride, kWidth - 2, kHeight, {}));
    memory.forget();
    EXPECT_TRUE(memory.changed(picture.bytes.data(), kStride, kWidth - 2, kHeight, {}));
}

}  // namespace
