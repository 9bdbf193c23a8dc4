#pragma once

#include <cstdint>

namespace common {

// A rectangle of a monitor's picture, in pixels from its top-left corner.
struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int64_t area() const { return int64_t(width) * height; }
    bool operator==(const Rect&) const = default;
};

}  // namespace common
