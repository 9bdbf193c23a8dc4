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

// A picture of another shape than the buffer is scaled to fit, centred, with
// video-range black around it; a buffer reused from a wider fit gets its old
// picture blacked out. Both conversion orders draw the same area.
TEST(Nv12Converter, KeepsThePicturesShapeWithBlackBars) {
    struct Case {
        const char* name;
        int32_t width, height;  // the 16x8 red picture's own size is scaled from these
        int32_t outWidth, outHeight;
        int32_t left, top, right, bottom;  // the red area in the buffer
    };
    const Case cases[] = {
        {"portrait in landscape", 8, 16, 32, 16, 12, 0, 20, 16},
        {"landscape in portrait", 16, 8, 16, 32, 0, 12, 16, 20},
        {"same shape, scaled", 16, 8, 32, 16, 0, 0, 32, 16},
    };
    for (const auto& c : cases) {
        for (auto path :
             {Nv12Converter::Path::scaleThenConvert, Nv12Converter::Path::convertThenScale}) {
            SCOPED_TRACE(c.name);
            std::vector<uint8_t> pixels;
            for (int i = 0; i < c.width * c.height; ++i)
                pixels.insert(pixels.end(), {0, 0, 255, 255});
            FramePool pool(c.outWidth, c.outHeight, 1);
            auto out = pool.acquire();
            std::fill(out->bytes.begin(), out->bytes.end(), uint8_t{200});  // a stale picture
            Nv12Converter(path).convert(pixels.data(), c.width * 4, c.width, c.height, *out);
            for (int32_t y = 0; y < c.outHeight; ++y) {
                for (int32_t x = 0; x < c.outWidth; ++x) {
                    const bool inside = x >= c.left && x < c.right && y >= c.top && y < c.bottom;
                    const int luma = out->y()[y * out->strideY + x];
                    const int v = out->uv()[(y / 2) * out->strideUV + (x / 2) * 2 + 1];
                    ASSERT_NEAR(luma, inside ? 82 : 16, 2) << x << "," << y;
                    ASSERT_NEAR(v, inside ? 240 : 128, 2) << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
