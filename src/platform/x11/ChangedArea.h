#pragma once

#include <cstdint>
#include <vector>

#include "platform/common/PixelRect.h"

namespace x11 {

using Rect = common::Rect;

// What one frame must read and convert: the whole picture, or a few
// rectangles with even corners (NV12 chroma covers 2x2 pixels) inside it.
struct ChangePlan {
    bool full = false;
    std::vector<Rect> rects;
    bool empty() const { return !full && rects.empty(); }
};

// Clips `changed` to a width x height picture, widens each rectangle to even
// coordinates and merges rectangles lying close together into their bounding
// box (one read per rectangle costs a round trip). Falls back to the whole
// picture when many rectangles remain or they cover most of it, where one
// full read is cheaper than several partial ones.
ChangePlan planChanges(const std::vector<Rect>& changed, int32_t width, int32_t height);

}  // namespace x11
