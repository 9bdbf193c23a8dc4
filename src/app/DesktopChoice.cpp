#include "app/DesktopChoice.h"

namespace {

// XDG_SESSION_TYPE decides when set; a bare WAYLAND_DISPLAY marks a
// compositor session that did not set it.
bool isWayland(const DesktopSession& session) {
    if (!session.sessionType.empty()) return session.sessionType == "wayland";
    return !session.waylandDisplay.empty();
}

std::string displayNote(const DesktopSession& session) {
    return session.waylandDisplay.empty() ? ""
                                          : " (WAYLAND_DISPLAY=" + session.waylandDisplay + ")";
}

}  // namespace

Expected<Desktop> chooseDesktop(const std::string& requested, const DesktopSession& session) {
    if (requested == "x11") return Desktop::x11;
    if (requested == "gnome") {
        if (session.hasGnomeRemoteDesktop()) return Desktop::gnome;
        return Failure{
            "--desktop gnome: the session bus has no org.gnome.Mutter.RemoteDesktop — this is "
            "not a GNOME Wayland session (GNOME Shell or mutter), or its session bus is not "
            "DBUS_SESSION_BUS_ADDRESS"};
    }
    if (requested != "auto")
        return Failure{"--desktop " + requested + ": supported are auto, x11 and gnome"};
    if (!isWayland(session)) return Desktop::x11;
    if (session.hasGnomeRemoteDesktop()) return Desktop::gnome;
    return Failure{"this is a Wayland session" + displayNote(session) +
                   " without GNOME's remote-desktop service: velqor-server serves X11 sessions "
                   "and GNOME on Wayland so far — log in to one of those, or start it with "
                   "--desktop x11 to reach the applications XWayland runs (only those are seen "
                   "and controlled)"};
}

std::string desktopLine(Desktop desktop, const DesktopSession& session) {
    if (desktop == Desktop::gnome)
        return "desktop: gnome (Wayland" + displayNote(session) +
               "; screen, input and clipboard through the compositor's remote-desktop service)";
    return isWayland(session) ? "desktop: x11 through XWayland (asked for): only X applications "
                                "are seen and controlled"
                              : "desktop: x11";
}
