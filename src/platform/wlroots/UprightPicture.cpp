#include "platform/wlroots/UprightPicture.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>

namespace wlroots {

namespace {

// wl_output.transform: 0 normal, 1-3 turned by 90/180/270, 4-7 the same flipped.
constexpr int32_t kFlipped = 4;

libyuv::RotationMode rotation(int32_t transform) {
    switch (transform % kFlipped) {
        case 1:
            return libyuv::kRotate90;
        case 2:
            return libyuv::kRotate180;
        case 3:
            return libyuv::kRotate270;
        default:
            return libyuv::kRotate0;
    }
}

}  // namespace

UprightPicture::View UprightPicture::apply(const View& copy, int32_t transform) {
    if (transform <= 0 || transform > 7) return copy;
    // The compositor mirrored the picture, then turned it counter-clockwise:
    // undone by turning it back clockwise, then mirroring.
    View upright = copy;
    const libyuv::RotationMode mode = rotation(transform);
    if (mode != libyuv::kRotate0) {
        const bool sideways = mode != libyuv::kRotate180;
        upright = {nullptr, 0, sideways ? copy.height : copy.width,
                   sideways ? copy.width : copy.height};
        upright.stride = upright.width * 4;
        rotated_.resize(size_t(upright.stride) * size_t(upright.height));
        libyuv::ARGBRotate(copy.pixels, copy.stride, rotated_.data(), upright.stride, copy.width,
                           copy.height, mode);
        upright.pixels = rotated_.data();
    }
    if (transform >= kFlipped) {
        mirrored_.resize(size_t(upright.width) * 4 * size_t(upright.height));
        libyuv::ARGBMirror(upright.pixels, upright.stride, mirrored_.data(), upright.width * 4,
                           upright.width, upright.height);
        upright = {mirrored_.data(), upright.width * 4, upright.width, upright.height};
    }
    return upright;
}

}  // namespace wlroots
