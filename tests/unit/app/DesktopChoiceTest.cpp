#include <gtest/gtest.h>

#include "app/DesktopChoice.h"

namespace {

TEST(DesktopChoice, AutoNeverPicksX11InAWaylandSession) {
    struct Case {
        const char* what;
        std::string requested;
        DesktopSession session;
        bool x11;
    };
    const Case cases[] = {
        {"X11 session", "auto", {"x11", ""}, true},
        {"no session at all (headless)", "auto", {"", ""}, true},
        {"tty session with a display", "auto", {"tty", ""}, true},
        {"Wayland session", "auto", {"wayland", "wayland-0"}, false},
        {"compositor without XDG_SESSION_TYPE", "auto", {"", "wayland-1"}, false},
        {"X11 session type wins over a stray WAYLAND_DISPLAY", "auto", {"x11", "wayland-0"}, true},
        {"x11 asked for in a Wayland session", "x11", {"wayland", "wayland-0"}, true},
        {"unknown backend", "gnome", {"x11", ""}, false},
        {"empty value", "", {"x11", ""}, false},
    };
    for (const auto& c : cases) {
        auto chosen = chooseDesktop(c.requested, c.session);
        EXPECT_EQ(chosen.ok(), c.x11) << c.what << ": " << chosen.error();
        if (chosen) EXPECT_EQ(*chosen, Desktop::x11) << c.what;
    }
}

TEST(DesktopChoice, TheRefusalNamesTheSessionAndTheWayOut) {
    auto refused = chooseDesktop("auto", {"wayland", "wayland-0"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "this is a Wayland session (WAYLAND_DISPLAY=wayland-0): velqor-server serves X11 "
              "sessions only so far — log in to an X11 session, or start it with --desktop x11 "
              "to reach the applications XWayland runs (only those are seen and controlled)");
    EXPECT_EQ(chooseDesktop("gnome", {}).error(), "--desktop gnome: supported are auto and x11");
    EXPECT_EQ(desktopLine(Desktop::x11, {"x11", ""}), "desktop: x11");
    EXPECT_EQ(desktopLine(Desktop::x11, {"wayland", "wayland-0"}),
              "desktop: x11 through XWayland (asked for): only X applications are seen and "
              "controlled");
}

}  // namespace
