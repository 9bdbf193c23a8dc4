#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "base/Expected.h"
#include "media/DisplaySource.h"

namespace x11 {

// The RandR monitors of `display`'s default screen, the primary one first,
// then in RandR's order. A server without RandR 1.5 shows its whole screen as
// one display named "screen".
Expected<std::vector<DisplaySource::Display>> listMonitors(::Display* display);

}  // namespace x11
