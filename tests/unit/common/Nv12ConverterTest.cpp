#include <gtest/gtest.h>

#include <vector>

#include "platform/common/Nv12Converter.h"

namespace {

using common::Nv12Converter;
using common::PixelOrder;

// A 16x8 picture of one colour in the given byte order.
std::vector<uint8_t> picture(uint8_t r, uint8_t g, uint8_t b, PixelOrder order) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16 * 8; ++i) {
        if (order == PixelOrder::bgrx)
            pixels.insert(pixels.end(), {b, g, r, 0xff});
        else
            pixels.insert(pixels.end(), {r, g, b, 0xff});
    }
    return pixels;
}

// Both byte orders of one colour give the same NV12 samples, whole, by
// rectangles and scaled; the expected values are BT.601 video range.
TEST(Nv12Converter, ReadsEachByteOrderAsItsColour) {
    struct Colour {
        uint8_t r, g, b, y, u, v;
    };
    const Colour colours[] = {{255, 0, 0, 82, 90, 240}, {0, 0, 255, 41, 240, 110}};
    for (const auto& c : colours) {
        for (PixelOrder order : {PixelOrder::bgrx, PixelOrder::rgbx}) {
            SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                            << (order == PixelOrder::bgrx ? " bgrx" : " rgbx"));
            auto pixels = picture(c.r, c.g, c.b, order);
            for (int32_t outWidth : {16, 8}) {
                FramePool pool(outWidth, outWidth / 2, 1);
                auto out = pool.acquire();
                if (outWidth == 16)
                    Nv12Converter::convertRects(pixels.data(), 64, {{0, 0, 16, 8}}, *out, order);
                else
                    Nv12Converter().convert(pixels.data(), 64, 16, 8, *out, order);
                EXPECT_NEAR(out->y()[0], c.y, 2);
                EXPECT_NEAR(out->uv()[0], c.u, 2);
                EXPECT_NEAR(out->uv()[1], c.v, 2);
            }
        }
    }
}

}  // namespace
