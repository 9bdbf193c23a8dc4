#pragma once

#include <functional>
#include <string>

#include "base/Expected.h"

// Which desktop backend serves the session. In a Wayland session the X11
// backend would capture XWayland's empty root window and inject input only X
// clients see, so that is never chosen silently.
enum class Desktop { x11, gnome, wlroots };

// What the session's environment says about the desktop.
struct DesktopSession {
    std::string sessionType;     // $XDG_SESSION_TYPE
    std::string waylandDisplay;  // $WAYLAND_DISPLAY
    // Whether the session bus offers GNOME's remote-desktop service; asked only
    // when it decides (a Wayland session, or gnome asked for).
    std::function<bool()> hasGnomeRemoteDesktop = [] { return false; };
    // Whether the Wayland compositor offers the wlroots screen-copy and
    // virtual-pointer protocols; asked only when it decides.
    std::function<bool()> hasWlrootsProtocols = [] { return false; };
};

// `requested` is the --desktop value ("auto" when absent). The backend, or the
// one line that says why none can serve this session.
Expected<Desktop> chooseDesktop(const std::string& requested, const DesktopSession& session);

// The line start-up logs for the backend chosen.
std::string desktopLine(Desktop desktop, const DesktopSession& session);
