#pragma once

#include <cstdint>

// Where a display's picture sits in a stream of another shape: scaled to fit
// with its shape kept, centred, the rest black. Shared by the converters that
// draw it and by the pointer mapping that must land where it is drawn.
struct PictureArea {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PictureArea&) const = default;
};

// The area a `sourceWidth` x `sourceHeight` picture fills in a `width` x
// `height` stream. Corners and sizes are even (NV12 shares chroma between
// 2x2 pixels) and a side within 1% of the stream's is stretched to it rather
// than leave a sliver of black. A source or stream without size fills it all.
PictureArea fitPicture(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height);
