#pragma once

#include <cstdint>
#include <vector>

#include "media/FramePool.h"
#include "platform/common/PixelRect.h"

namespace common {

// The byte order of a 32-bit pixel in memory; the fourth byte is ignored.
enum class PixelOrder {
    bgrx,  // B, G, R, X: X11 and most compositors (libyuv's "ARGB")
    rgbx,  // R, G, B, X (libyuv's "ABGR")
};

// Turns 32-bit pixels into an NV12 picture (BT.601, video range) of the
// buffer's size, scaling when the sizes differ: a picture of another shape is
// scaled to fit (fitPicture) with black around it, never stretched. Keeps its scratch planes
// between calls; one thread at a time.
class Nv12Converter {
public:
    enum class Path {
        automatic,         // the faster order (measured: scale first)
        scaleThenConvert,  // ARGBScale to the output size, then to NV12
        convertThenScale,  // to NV12 at the source size, then NV12Scale
    };

    explicit Nv12Converter(Path path = Path::automatic) : path_(path) {}

    void convert(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                 FramePool::Buffer& out, PixelOrder order = PixelOrder::bgrx);
    // Converts only `rects` (even corners, inside the picture) of a picture
    // of the buffer's own size; the rest of the buffer is left as it is.
    // Gives the same bytes there as a whole conversion, since each 2x2 block's
    // chroma depends on that block alone.
    static void convertRects(const uint8_t* pixels, int32_t stride, const std::vector<Rect>& rects,
                             FramePool::Buffer& out, PixelOrder order = PixelOrder::bgrx);

private:
    // Scales and converts the whole picture into the planes at outY/outUV.
    void convertInto(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                     uint8_t* outY, int32_t strideY, uint8_t* outUV, int32_t strideUV,
                     int32_t outWidth, int32_t outHeight, PixelOrder order);

    Path path_;
    std::vector<uint8_t> scratch_;
};

}  // namespace common
