#include "input/DisplayView.h"

#include <algorithm>
#include <cmath>

namespace InputHandler {

namespace {

// One axis: the picture fraction through the display's part of the picture
// onto its pixels.
double mapAxis(double fraction, double partStart, double partLength, double origin, double extent) {
    if (!std::isfinite(fraction) || !(partLength > 0)) return origin;
    const double within = (fraction - partStart) / partLength * extent;
    // Positions stay fractional (click series measure distances), but never
    // beyond the last pixel: the next one may be another display's.
    return origin + std::clamp(within, 0.0, std::max(0.0, extent - 1));
}

double distanceTo(const MainDisplay::Area& area, DesktopPoint point) {
    const double dx = std::max({area.x - point.x, 0.0, point.x - (area.x + area.width)});
    const double dy = std::max({area.y - point.y, 0.0, point.y - (area.y + area.height)});
    return dx * dx + dy * dy;
}

}  // namespace

DesktopPoint mapToDesktop(const DisplayView& view, double xN, double yN) {
    return {mapAxis(xN, view.left, view.width, view.display.x, view.display.width),
            mapAxis(yN, view.top, view.height, view.display.y, view.display.height)};
}

int areaAt(const std::vector<MainDisplay::Area>& areas, DesktopPoint point) {
    int best = -1;
    double bestDistance = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
        const auto& area = areas[i];
        if (point.x >= area.x && point.x < area.x + area.width && point.y >= area.y &&
            point.y < area.y + area.height)
            return static_cast<int>(i);
        const double distance = distanceTo(area, point);
        if (best < 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace InputHandler
