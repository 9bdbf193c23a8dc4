#pragma once

#include <cstdint>
#include <vector>

namespace wlroots {

// A rotated or flipped output's copy holds the picture as the panel scans it
// out, not as the user sees it: turns it upright by the output's wl_output
// transform (90/180/270 turn it clockwise by that much; the flipped ones
// mirror it after), in scratch buffers kept between calls. One thread.
class UprightPicture {
public:
    struct View {
        const uint8_t* pixels = nullptr;
        int32_t stride = 0;
        int32_t width = 0;
        int32_t height = 0;
    };

    // The picture of 32-bit pixels upright; itself when the transform is normal.
    View apply(const View& copy, int32_t transform);

private:
    std::vector<uint8_t> mirrored_, rotated_;
};

}  // namespace wlroots
