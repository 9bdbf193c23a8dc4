/*
 * Converts 32-bit pixels to NV12 with libyuv, either whole or for chosen rectangles. A picture of
 * the buffer's size is converted directly. Otherwise fitPicture picks the target area, fillOutside
 * blackens what surrounds it, and convertInto scales and converts in the order set by path_, using
 * scratch_ for the intermediate picture.
 */
#include "platform/common/Nv12Converter.h"

#include <libyuv.h>

#include <cstring>

#include "media/PictureFit.h"

namespace common {
namespace {

constexpr auto kFilter = libyuv::kFilterBilinear;

void toNv12(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, uint8_t* y,
            int32_t strideY, uint8_t* uv, int32_t strideUV, PixelOrder order) {
    // libyuv names a format by its little-endian 32-bit word, so its names run opposite to the
    // bytes in memory.
    if (order == PixelOrder::rgbx)
        libyuv::ABGRToNV12(pixels, stride, y, strideY, uv, strideUV, width, height);
    else
        libyuv::ARGBToNV12(pixels, stride, y, strideY, uv, strideUV, width, height);
}

// Video-range black on every row of `out` outside `area`.
void fillOutside(const PictureArea& area, FramePool::Buffer& out) {
    constexpr uint8_t kBlackY = 16, kBlackUV = 128;
    // Rows above and below the area are filled across the full stride, padding included; rows
    // beside it only left of `left` and from `right` on. The area itself keeps its old bytes until
    // the conversion writes them.
    const auto fillRows = [&](uint8_t* plane, int32_t stride, int32_t rows, int32_t top,
                              int32_t bottom, int32_t left, int32_t right, uint8_t value) {
        for (int32_t row = 0; row < rows; ++row) {
            uint8_t* line = plane + size_t(row) * stride;
            if (row < top || row >= bottom) {
                std::memset(line, value, size_t(stride));
                continue;
            }
            std::memset(line, value, size_t(left));
            std::memset(line + right, value, size_t(stride - right));
        }
    };
    fillRows(out.y(), out.strideY, out.height, area.y, area.y + area.height, area.x,
             area.x + area.width, kBlackY);
    // Chroma has half the rows, but each U,V pair spans two pixels in two bytes, so horizontal
    // offsets equal the luma ones. An area at y 60, 600 high, in a 720-row picture covers chroma
    // rows 30 to 330 of 360. An odd area.x would start on a V byte.
    fillRows(out.uv(), out.strideUV, (out.height + 1) / 2, area.y / 2,
             (area.y + area.height + 1) / 2, area.x, area.x + area.width, kBlackUV);
}

}  // namespace

void Nv12Converter::convertRects(const uint8_t* pixels, int32_t stride,
                                 const std::vector<Rect>& rects, FramePool::Buffer& out,
                                 PixelOrder order) {
    for (const Rect& r : rects) {
        // For a rectangle at x 10, y 6 the source starts 6 rows down and 40 bytes in, luma at row
        // 6, byte 10, and chroma at row 3, byte 10. Even corners keep that chroma byte a U.
        toNv12(pixels + size_t(r.y) * stride + size_t(r.x) * 4, stride, r.width, r.height,
               out.y() + size_t(r.y) * out.strideY + r.x, out.strideY,
               out.uv() + size_t(r.y / 2) * out.strideUV + r.x, out.strideUV, order);
    }
}

void Nv12Converter::convert(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                            FramePool::Buffer& out, PixelOrder order) {
    if (width == out.width && height == out.height) {
        toNv12(pixels, stride, width, height, out.y(), out.strideY, out.uv(), out.strideUV, order);
        return;
    }
    // A picture of another shape keeps it: scaled into its area, black around.
    const PictureArea area = fitPicture(width, height, out.width, out.height);
    if (area.width != out.width || area.height != out.height) {
        // Without this the margins would keep whatever the buffer held before.
        fillOutside(area, out);
        convertInto(pixels, stride, width, height, out.y() + size_t(area.y) * out.strideY + area.x,
                    out.strideY, out.uv() + size_t(area.y / 2) * out.strideUV + area.x,
                    out.strideUV, area.width, area.height, order);
        return;
    }
    convertInto(pixels, stride, width, height, out.y(), out.strideY, out.uv(), out.strideUV,
                out.width, out.height, order);
}

void Nv12Converter::convertInto(const uint8_t* pixels, int32_t stride, int32_t width,
                                int32_t height, uint8_t* outY, int32_t strideY, uint8_t* outUV,
                                int32_t strideUV, int32_t outWidth, int32_t outHeight,
                                PixelOrder order) {
    // Scaling the 32-bit picture first was faster in bench_capture for
    // down- and upscaling alike (within 6% at 1440p to 1080p, the one case
    // where converting first won) and keeps the chroma from full-size pixels.
    // The scaler treats the four bytes alike, so the order carries through.
    if (path_ != Path::convertThenScale) {
        const int32_t scaledStride = outWidth * 4;
        scratch_.resize(size_t(scaledStride) * outHeight);
        libyuv::ARGBScale(pixels, stride, width, height, scratch_.data(), scaledStride, outWidth,
                          outHeight, kFilter);
        toNv12(scratch_.data(), scaledStride, outWidth, outHeight, outY, strideY, outUV, strideUV,
               order);
        return;
    }
    const int32_t sourceStrideY = width;
    // Odd sizes round up to whole U,V pairs: a 5x5 source needs 25 luma bytes and 3 chroma rows of
    // 6 bytes, 43 together.
    const int32_t sourceStrideUV = (width + 1) / 2 * 2;
    const size_t lumaSize = size_t(sourceStrideY) * height;
    scratch_.resize(lumaSize + size_t(sourceStrideUV) * ((height + 1) / 2));
    // Both pointers are taken after the resize, which may move the storage.
    uint8_t* y = scratch_.data();
    uint8_t* uv = scratch_.data() + lumaSize;
    toNv12(pixels, stride, width, height, y, sourceStrideY, uv, sourceStrideUV, order);
    libyuv::NV12Scale(y, sourceStrideY, uv, sourceStrideUV, width, height, outY, strideY, outUV,
                      strideUV, outWidth, outHeight, kFilter);
}

}  // namespace common
