#include "platform/common/Nv12Converter.h"

#include <libyuv.h>

namespace common {
namespace {

constexpr auto kFilter = libyuv::kFilterBilinear;

void toNv12(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height, uint8_t* y,
            int32_t strideY, uint8_t* uv, int32_t strideUV, PixelOrder order) {
    if (order == PixelOrder::rgbx)
        libyuv::ABGRToNV12(pixels, stride, y, strideY, uv, strideUV, width, height);
    else
        libyuv::ARGBToNV12(pixels, stride, y, strideY, uv, strideUV, width, height);
}

}  // namespace

void Nv12Converter::convertRects(const uint8_t* pixels, int32_t stride,
                                 const std::vector<Rect>& rects, FramePool::Buffer& out,
                                 PixelOrder order) {
    for (const Rect& r : rects) {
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
    // Scaling the 32-bit picture first was faster in bench_capture for
    // down- and upscaling alike (within 6% at 1440p to 1080p, the one case
    // where converting first won) and keeps the chroma from full-size pixels.
    // The scaler treats the four bytes alike, so the order carries through.
    if (path_ != Path::convertThenScale) {
        int32_t scaledStride = out.width * 4;
        scratch_.resize(size_t(scaledStride) * out.height);
        libyuv::ARGBScale(pixels, stride, width, height, scratch_.data(), scaledStride, out.width,
                          out.height, kFilter);
        toNv12(scratch_.data(), scaledStride, out.width, out.height, out.y(), out.strideY, out.uv(),
               out.strideUV, order);
        return;
    }
    int32_t strideY = width;
    int32_t strideUV = (width + 1) / 2 * 2;
    size_t lumaSize = size_t(strideY) * height;
    scratch_.resize(lumaSize + size_t(strideUV) * ((height + 1) / 2));
    uint8_t* y = scratch_.data();
    uint8_t* uv = scratch_.data() + lumaSize;
    toNv12(pixels, stride, width, height, y, strideY, uv, strideUV, order);
    libyuv::NV12Scale(y, strideY, uv, strideUV, width, height, out.y(), out.strideY, out.uv(),
                      out.strideUV, out.width, out.height, kFilter);
}

}  // namespace common
