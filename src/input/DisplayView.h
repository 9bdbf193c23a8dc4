#pragma once

#include <vector>

#include "input/MainDisplay.h"

namespace InputHandler {

// What a client's picture shows: a display (desktop units) and the part of
// the picture it fills, as fractions of the picture (a display of another
// shape than the stream has black bars beside it). Pointer positions are
// fractions of the picture, so they map through both.
struct DisplayView {
    MainDisplay::Area display;
    double left = 0;
    double top = 0;
    double width = 1;
    double height = 1;
};

// A point on the desktop, in desktop units.
struct DesktopPoint {
    double x = 0;
    double y = 0;
};

// The desktop point under picture position (xN, yN), fractional: a position
// on a bar goes to the display's nearest edge, nothing goes past its last
// pixel (1.0 is the last pixel's start, not the next display), and a position
// that is no number is the display's top-left corner.
DesktopPoint mapToDesktop(const DisplayView& view, double xN, double yN);

// Of `areas`, the one that holds `point`, else the nearest; -1 with none.
int areaAt(const std::vector<MainDisplay::Area>& areas, DesktopPoint point);

}  // namespace InputHandler
