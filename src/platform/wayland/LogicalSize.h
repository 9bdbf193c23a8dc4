#pragma once

#include <cstdint>

namespace wayland {

struct LogicalSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const LogicalSize&) const = default;
};

// An output's size in compositor units when only wl_output describes it (no
// xdg-output): its current mode at its scale, turned by its transform (a
// turn by 90 or 270, flipped or not, swaps the sides).
LogicalSize logicalSizeOf(int32_t modeWidth, int32_t modeHeight, int32_t scale, int32_t transform);

}  // namespace wayland
