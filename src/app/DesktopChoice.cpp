/*
 * Picks the desktop backend from the --desktop value and what the session reports, and words the
 * start-up line for it. A named backend is checked against its own probe at most, while auto first
 * settles whether the session is Wayland and then probes GNOME before wlroots. The choice and the
 * log line rest on the same Wayland test, so they agree on when x11 means XWayland. A refusal
 * comes back as a Failure holding the text to show.
 */
#include "app/DesktopChoice.h"

namespace {

// XDG_SESSION_TYPE decides when set; a bare WAYLAND_DISPLAY marks a
// compositor session that did not set it.
bool isWayland(const DesktopSession& session) {
    // The type "tty" with a waylandDisplay of "wayland-0" gives false, so auto ends at x11 without
    // a probe.
    if (!session.sessionType.empty()) return session.sessionType == "wayland";
    return !session.waylandDisplay.empty();
}

std::string displayNote(const DesktopSession& session) {
    // The leading space lets callers append the note straight after a word; an empty display adds
    // nothing.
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
    if (requested == "wlroots") {
        if (session.hasWlrootsProtocols()) return Desktop::wlroots;
        return Failure{
            "--desktop wlroots: the Wayland compositor" + displayNote(session) +
            " offers no zwlr_screencopy_manager_v1 and zwlr_virtual_pointer_manager_v1 — this "
            "is not a wlroots session (sway, Hyprland, river, labwc, Wayfire), or "
            "WAYLAND_DISPLAY does not name it"};
    }
    // The match is exact, so "X11" or an empty value is refused here too.
    if (requested != "auto")
        return Failure{"--desktop " + requested + ": supported are auto, x11, gnome and wlroots"};
    // The order matters: a session that is not Wayland returns before either probe is called, and
    // a compositor that answers both is served as gnome.
    if (!isWayland(session)) return Desktop::x11;
    if (session.hasGnomeRemoteDesktop()) return Desktop::gnome;
    if (session.hasWlrootsProtocols()) return Desktop::wlroots;
    return Failure{"this is a Wayland session" + displayNote(session) +
                   " with neither GNOME's remote-desktop service nor the wlroots screen-copy and "
                   "virtual-pointer protocols: velqor-server serves X11 sessions, GNOME and "
                   "wlroots compositors on Wayland so far — log in to one of those, or start "
                   "it with --desktop x11 to reach the applications XWayland runs (only those "
                   "are seen and controlled)"};
}

std::string desktopLine(Desktop desktop, const DesktopSession& session) {
    if (desktop == Desktop::wlroots)
        return "desktop: wlroots (Wayland" + displayNote(session) +
               "; screen, input, clipboard and gamma through the compositor's wlroots "
               "protocols)";
    if (desktop == Desktop::gnome)
        return "desktop: gnome (Wayland" + displayNote(session) +
               "; screen, input and clipboard through the compositor's remote-desktop service)";
    // Auto returns x11 only outside Wayland, so x11 in a Wayland session was requested by name.
    return isWayland(session) ? "desktop: x11 through XWayland (asked for): only X applications "
                                "are seen and controlled"
                              : "desktop: x11";
}
