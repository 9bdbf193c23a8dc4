#include "platform/gnome/MonitorStreams.h"

#include "input/DisplayView.h"
#include "input/InputDevice.h"

namespace gnome {

namespace {

// One axis from layout units onto the stream's coordinates; a stream of
// unknown extent is taken to span the monitor in layout units.
double toStream(double v, double origin, double extent, int pixels) {
    if (pixels <= 0 || !(extent > 0)) return InputHandler::pixelWithin(v - origin, int(extent));
    return InputHandler::pixelWithin((v - origin) * pixels / extent, pixels);
}

}  // namespace

std::optional<StreamPoint> streamPointAt(const std::vector<MonitorStream>& monitors, double x,
                                         double y) {
    std::vector<MainDisplay::Area> areas;
    areas.reserve(monitors.size());
    for (const auto& m : monitors) areas.push_back(m.area);
    const int index = InputHandler::areaAt(areas, {x, y});
    if (index < 0) return std::nullopt;
    const auto& m = monitors[size_t(index)];
    return StreamPoint{size_t(index), toStream(x, m.area.x, m.area.width, m.streamWidth),
                       toStream(y, m.area.y, m.area.height, m.streamHeight)};
}

}  // namespace gnome
