#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <optional>

#include "platform/x11/X11Threads.h"
#include "platform/x11/X11WindowStack.h"
#include "support/XServer.h"

namespace {

using Rect = WindowStack::Rect;

// Windows made as applications and a window manager make them, on a
// connection of the test's own, on a private Xvfb without a window manager.
class X11WindowStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!XServer::find("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        std::string error;
        ASSERT_TRUE(server.startXvfb("640x480x24", &error)) << error;
        x11::initThreads();
        desktop = XOpenDisplay(server.display().c_str());
        ASSERT_NE(desktop, nullptr);
        stack = std::make_unique<x11::X11WindowStack>(server.display());
    }
    void TearDown() override {
        if (desktop) XCloseDisplay(desktop);
    }

    // A mapped window under `parent` (the root by default), with _NET_WM_PID
    // when `pid` is given.
    Window window(Rect r, std::optional<long> pid, Window parent = None, bool override = false) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = override;
        Window w = XCreateWindow(desktop, parent ? parent : DefaultRootWindow(desktop), r.x, r.y,
                                 unsigned(r.width), unsigned(r.height), 0, CopyFromParent,
                                 InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        if (pid) {
            XChangeProperty(desktop, w, XInternAtom(desktop, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&*pid), 1);
        }
        XMapWindow(desktop, w);
        XSync(desktop, False);
        return w;
    }

    // A window manager's frame at `r` with a 20-pixel title bar over the
    // application's window, which it marks with WM_STATE.
    void framed(Rect r, long pid) {
        Window frame = window(r, std::nullopt);
        Window client = window({0, 20, r.width, r.height - 20}, pid, frame);
        long state[2] = {1 /* NormalState */, None};
        Atom wmState = XInternAtom(desktop, "WM_STATE", False);
        XChangeProperty(desktop, client, wmState, wmState, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(state), 2);
        XSync(desktop, False);
    }

    XServer server;
    ::Display* desktop = nullptr;
    std::unique_ptr<x11::X11WindowStack> stack;
};

TEST_F(X11WindowStackTest, TheWindowOnTopAtThePointIsTheAnswer) {
    const Rect screen{0, 0, 640, 480};
    Window first = window(screen, 101);
    window(screen, 202);
    auto top = stack->topWindowAt(320, 240);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->pid, 202) << "mapped last, so on top";
    EXPECT_EQ(top->frame, screen);
    EXPECT_EQ(top->client, screen);

    XRaiseWindow(desktop, first);
    XSync(desktop, False);
    EXPECT_EQ(stack->topWindowAt(320, 240)->pid, 101) << "raised";
}

TEST_F(X11WindowStackTest, AFramedWindowIsKnownByItsClientAndAPopupLiesAbove) {
    framed({100, 100, 200, 150}, 303);
    auto inside = stack->topWindowAt(200, 200);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->pid, 303);
    EXPECT_EQ(inside->frame, (Rect{100, 100, 200, 150}));
    EXPECT_EQ(inside->client, (Rect{100, 120, 200, 130}));

    auto titleBar = stack->topWindowAt(200, 105);
    ASSERT_TRUE(titleBar);
    EXPECT_FALSE(titleBar->pid) << "the frame is the window manager's";
    EXPECT_EQ(titleBar->frame, (Rect{100, 100, 200, 150}));

    auto bare = stack->topWindowAt(10, 10);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->pid);
    EXPECT_EQ(bare->frame.width, 0);

    // A menu: override-redirect, never framed, above every managed window.
    window({150, 150, 100, 100}, 404, None, true);
    EXPECT_EQ(stack->topWindowAt(200, 200)->pid, 404);
    EXPECT_EQ(stack->topWindowAt(120, 200)->pid, 303);
}

}  // namespace
