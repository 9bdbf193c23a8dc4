/*
 * Asks the server for its RandR version first, then either reads the monitor list or describes the
 * whole screen as a single primary entry, so callers handle one form of result. Nothing here takes
 * the Xlib lock; X11Screen::refresh() holds it around the call.
 */
#include "platform/x11/X11Monitors.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>

namespace x11 {
namespace {

bool hasMonitors(::Display* display) {
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase)) return false;
    if (!XRRQueryVersion(display, &major, &minor)) return false;
    // XRRGetMonitors needs RandR 1.5: version 1.4 fails here, 1.5 and 2.0 pass.
    return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

Expected<std::vector<DisplaySource::Display>> listMonitors(::Display* display) {
    std::vector<DisplaySource::Display> out;
    Window root = DefaultRootWindow(display);
    if (!hasMonitors(display)) {
        DisplaySource::Display whole;
        whole.name = "screen";
        whole.width = DisplayWidth(display, DefaultScreen(display));
        whole.height = DisplayHeight(display, DefaultScreen(display));
        whole.primary = true;
        out.push_back(whole);
        return out;
    }
    int count = -1;  // stays negative when the request fails
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    // Zero monitors is a valid, empty list; only a count left negative is a failure.
    if (count < 0) return Failure{"RandR monitor query failed"};
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        DisplaySource::Display d;
        if (char* name = m.name ? XGetAtomName(display, m.name) : nullptr) {
            d.name = name;
            XFree(name);
        }
        d.x = m.x;
        d.y = m.y;
        d.width = m.width;
        d.height = m.height;
        d.primary = m.primary != 0;
        out.push_back(std::move(d));
    }
    if (monitors) XRRFreeMonitors(monitors);
    // Stable, so if C is the primary of A, B, C, the result is C, A, B.
    std::stable_partition(out.begin(), out.end(),
                          [](const DisplaySource::Display& d) { return d.primary; });
    return out;
}

}  // namespace x11
