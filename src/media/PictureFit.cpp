#include "media/PictureFit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// One side of the fit: `extent` of the stream's `full`, even, and the
// whole side when the difference would be a sliver.
int32_t fittedSide(double extent, int32_t full) {
    const auto side = static_cast<int32_t>(std::lround(extent));
    if (std::abs(full - side) * 100 <= full) return full;
    return std::clamp(side & ~1, std::min(2, full), full);
}

}  // namespace

PictureArea fitPicture(int32_t sourceWidth, int32_t sourceHeight, int32_t width, int32_t height) {
    const PictureArea whole{0, 0, width, height};
    if (sourceWidth <= 0 || sourceHeight <= 0 || width <= 0 || height <= 0) return whole;
    const double scale = std::min(double(width) / sourceWidth, double(height) / sourceHeight);
    PictureArea area;
    area.width = fittedSide(sourceWidth * scale, width);
    area.height = fittedSide(sourceHeight * scale, height);
    area.x = ((width - area.width) / 2) & ~1;
    area.y = ((height - area.height) / 2) & ~1;
    return area;
}
