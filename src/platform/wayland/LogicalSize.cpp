#include "platform/wayland/LogicalSize.h"

#include <algorithm>

namespace wayland {

LogicalSize logicalSizeOf(int32_t modeWidth, int32_t modeHeight, int32_t scale, int32_t transform) {
    scale = std::max(1, scale);
    const LogicalSize mode{modeWidth / scale, modeHeight / scale};
    // wl_output.transform: the odd values (90, 270, flipped 90, flipped 270) turn sideways.
    if (transform % 2 == 1) return {mode.height, mode.width};
    return mode;
}

}  // namespace wayland
