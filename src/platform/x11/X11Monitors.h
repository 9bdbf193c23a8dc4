#pragma once

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "media/DisplaySource.h"

namespace x11 {

// The RandR monitors of `display`'s default screen, the primary one first,
// then in RandR's order. A server without RandR 1.5 shows its whole screen as
// one display named "screen". False with `error` set when the query fails.
bool listMonitors(::Display* display, std::vector<DisplaySource::Display>& out, std::string& error);

}  // namespace x11
