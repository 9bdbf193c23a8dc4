/*
 * Pins how chooseDesktop turns a requested backend name and a session description into a Desktop
 * or an error, and the texts shown for either result. A session here is two strings plus two
 * callbacks that answer for GNOME's service and the wlroots protocols, so no compositor or bus is
 * needed. One test runs a table of sessions through the choice, one counts the callback calls, and
 * one compares the refusal and desktopLine texts word for word.
 */
#include <gtest/gtest.h>

#include <optional>

#include "app/DesktopChoice.h"

namespace {

DesktopSession session(std::string type, std::string wayland, bool gnome = false,
                       bool wlroots = false) {
    // The lambdas capture by value because they are called after this function has returned, when
    // its parameters are gone.
    return {std::move(type), std::move(wayland), [gnome] { return gnome; },
            [wlroots] { return wlroots; }};
}

TEST(DesktopChoice, AutoPicksTheBackendOfTheSessionAndNeverX11InAWaylandOne) {
    struct Case {
        const char* what;
        std::string requested;
        DesktopSession session;
        std::optional<Desktop> chosen;
    };
    // For auto, session type x11 wins even with wayland-0 set and GNOME answering. In a Wayland
    // session GNOME comes before wlroots, and with neither the choice is refused. Asking for gnome
    // or wlroots by name still needs its callback to say yes, but gnome is granted even in an x11
    // session.
    const Case cases[] = {
        {"X11 session", "auto", session("x11", ""), Desktop::x11},
        {"no session at all (headless)", "auto", session("", ""), Desktop::x11},
        {"tty session with a display", "auto", session("tty", ""), Desktop::x11},
        {"Wayland session without GNOME's service", "auto", session("wayland", "wayland-0"),
         std::nullopt},
        {"GNOME Wayland session", "auto", session("wayland", "wayland-0", true), Desktop::gnome},
        {"compositor without XDG_SESSION_TYPE", "auto", session("", "wayland-1"), std::nullopt},
        {"mutter without XDG_SESSION_TYPE", "auto", session("", "wayland-1", true), Desktop::gnome},
        {"X11 session type wins over a stray WAYLAND_DISPLAY", "auto",
         session("x11", "wayland-0", true), Desktop::x11},
        {"x11 asked for in a Wayland session", "x11", session("wayland", "wayland-0", true),
         Desktop::x11},
        {"gnome asked for where the service answers", "gnome", session("x11", "", true),
         Desktop::gnome},
        {"gnome asked for without the service", "gnome", session("wayland", "wayland-0"),
         std::nullopt},
        {"wlroots compositor", "auto", session("wayland", "wayland-1", false, true),
         Desktop::wlroots},
        {"GNOME's service wins over wlroots protocols", "auto",
         session("wayland", "wayland-0", true, true), Desktop::gnome},
        {"wlroots asked for where the protocols are", "wlroots",
         session("wayland", "wayland-1", false, true), Desktop::wlroots},
        {"wlroots asked for without them", "wlroots", session("wayland", "wayland-0", true),
         std::nullopt},
        {"unknown backend", "weston", session("x11", ""), std::nullopt},
        {"empty value", "", session("x11", ""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = chooseDesktop(c.requested, c.session);
        // Stops the test unless both sides agree on having a value; the next line dereferences
        // c.chosen on the strength of that.
        ASSERT_EQ(chosen.ok(), c.chosen.has_value()) << c.what << ": " << chosen.error();
        if (chosen) EXPECT_EQ(*chosen, *c.chosen) << c.what;
    }
}

TEST(DesktopChoice, TheBusIsAskedOnlyWhereItDecides) {
    int asked = 0;
    // Both callbacks say yes and add to one shared counter, so a needless question shows up in
    // `asked` even if the choice still comes out as x11.
    DesktopSession x11{"x11", "", [&] { return ++asked, true; }, [&] { return ++asked, true; }};
    EXPECT_EQ(*chooseDesktop("auto", x11), Desktop::x11);
    EXPECT_EQ(*chooseDesktop("x11", x11), Desktop::x11);
    EXPECT_EQ(asked, 0);
}

TEST(DesktopChoice, TheRefusalNamesTheSessionAndTheWayOut) {
    auto refused = chooseDesktop("auto", session("wayland", "wayland-0"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "this is a Wayland session (WAYLAND_DISPLAY=wayland-0) with neither GNOME's "
              "remote-desktop service nor the wlroots screen-copy and virtual-pointer protocols: "
              "velqor-server serves X11 sessions, GNOME and wlroots compositors on Wayland so "
              "far — log in to one of those, or start it with --desktop x11 to reach the "
              "applications XWayland runs (only those are seen and controlled)");
    EXPECT_EQ(chooseDesktop("weston", session("", "")).error(),
              "--desktop weston: supported are auto, x11, gnome and wlroots");
    EXPECT_EQ(desktopLine(Desktop::x11, session("x11", "")), "desktop: x11");
    // Same backend as the line before, but in a Wayland session the text must warn that native
    // Wayland applications stay out of reach.
    EXPECT_EQ(desktopLine(Desktop::x11, session("wayland", "wayland-0")),
              "desktop: x11 through XWayland (asked for): only X applications are seen and "
              "controlled");
    EXPECT_EQ(desktopLine(Desktop::gnome, session("wayland", "wayland-0", true)),
              "desktop: gnome (Wayland (WAYLAND_DISPLAY=wayland-0); screen, input and clipboard "
              "through the compositor's remote-desktop service)");
}

}  // namespace
