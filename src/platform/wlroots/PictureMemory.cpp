#include "platform/wlroots/PictureMemory.h"

#include <algorithm>
#include <cstring>

namespace wlroots {

bool PictureMemory::changed(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                            const std::vector<common::Rect>& damage) {
    const size_t row = size_t(width) * 4;
    if (width != width_ || height != height_) {
        pixels_.resize(row * size_t(height));
        for (int32_t y = 0; y < height; ++y)
            std::memcpy(pixels_.data() + row * y, pixels + size_t(stride) * y, row);
        width_ = width;
        height_ = height;
        return true;
    }
    std::vector<common::Rect> areas = damage;
    if (areas.empty()) areas.push_back({0, 0, width, height});
    bool differs = false;
    for (const auto& area : areas) {
        const int32_t left = std::clamp(area.x, 0, width);
        const int32_t right = std::clamp(area.x + area.width, left, width);
        const int32_t top = std::clamp(area.y, 0, height);
        const int32_t bottom = std::clamp(area.y + area.height, top, height);
        const size_t bytes = size_t(right - left) * 4;
        for (int32_t y = top; y < bottom && bytes > 0; ++y) {
            const uint8_t* now = pixels + size_t(stride) * y + size_t(left) * 4;
            uint8_t* kept = pixels_.data() + row * y + size_t(left) * 4;
            if (std::memcmp(now, kept, bytes) != 0) {
                differs = true;
                std::memcpy(kept, now, bytes);
            }
        }
    }
    return differs;
}

}  // namespace wlroots
