#pragma once

#include <cstdint>
#include <vector>

#include "platform/common/PixelRect.h"

namespace wlroots {

// The last picture sent of an output, to tell whether a copy the compositor
// calls damaged shows anything new: clients redraw unchanged areas (a GTK
// window under sway repaints its focused entry every frame), and each such
// commit damages the output. Compares and remembers only the damaged
// rectangles, so a small damage costs little.
class PictureMemory {
public:
    // Whether the picture (32-bit pixels) differs from the remembered one
    // within `damage` (rectangles clipped to the picture; none means all of
    // it); remembers those parts. A first picture or a new size is new.
    bool changed(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                 const std::vector<common::Rect>& damage);
    // Forgets the picture: the next one counts as new.
    void forget() { width_ = height_ = 0; }

private:
    std::vector<uint8_t> pixels_;  // width_ * 4 bytes a row
    int32_t width_ = 0, height_ = 0;
};

}  // namespace wlroots
