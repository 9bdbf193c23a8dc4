#include "app/DesktopChoice.h"

namespace {

// XDG_SESSION_TYPE decides when set; a bare WAYLAND_DISPLAY marks a
// compositor session that did not set it.
bool isWayland(const DesktopSession& session) {
    if (!session.sessionType.empty()) return session.sessionType == "wayland";
    return !session.waylandDisplay.empty();
}

}  // namespace

Expected<Desktop> chooseDesktop(const std::string& requested, const DesktopSession& session) {
    if (requested == "x11") return Desktop::x11;
    if (requested != "auto")
        return Failure{"--desktop " + requested + ": supported are auto and x11"};
    if (!isWayland(session)) return Desktop::x11;
    const std::string where =
        session.waylandDisplay.empty() ? "" : " (WAYLAND_DISPLAY=" + session.waylandDisplay + ")";
    return Failure{"this is a Wayland session" + where +
                   ": velqor-server serves X11 sessions only so far — log in to an X11 session, "
                   "or start it with --desktop x11 to reach the applications XWayland runs "
                   "(only those are seen and controlled)"};
}

std::string desktopLine(Desktop, const DesktopSession& session) {
    return isWayland(session) ? "desktop: x11 through XWayland (asked for): only X applications "
                                "are seen and controlled"
                              : "desktop: x11";
}
