#pragma once

#include <optional>
#include <string>
#include <vector>

#include "input/MainDisplay.h"

namespace gnome {

// A monitor as the remote-desktop session records it: where it lies in the
// layout (layout units) and the stream whose coordinates absolute motion on
// it is given in, with their extent as the stream announces it. Mutter 43
// gives them in layout units, but the extent is read, not assumed: another
// version may count the stream's pixels (more on a scaled monitor).
struct MonitorStream {
    std::string connector;
    MainDisplay::Area area;
    std::string streamPath;
    int streamWidth = 0;
    int streamHeight = 0;
};

// Where a desktop point goes: which stream, and the point in its coordinates.
struct StreamPoint {
    size_t monitor = 0;
    double x = 0;
    double y = 0;
};

// The stream point under desktop point (x, y), on the monitor holding it,
// else the nearest one (a point between or beyond monitors goes to its
// edge); never beyond the stream's last pixel. Nothing without monitors.
std::optional<StreamPoint> streamPointAt(const std::vector<MonitorStream>& monitors, double x,
                                         double y);

}  // namespace gnome
