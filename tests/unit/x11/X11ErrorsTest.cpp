#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/x11/X11Connection.h"
#include "platform/x11/X11Errors.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;

// Runs `work` on a thread of its own; false when it has not returned within
// `limit` (the thread is then left behind: the test has failed anyway).
bool returnsWithin(std::function<void()> work, std::chrono::seconds limit = 10s) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([work = std::move(work), done] {
        work();
        done->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

// Every connection to a display that goes away fails at about the same time,
// on whichever threads use them: the process is told once, no connection ends
// it, and each one can still be closed from another thread than the one that
// found the loss (libX11 keeps a lock of the erroring thread otherwise).
TEST(X11Errors, ALostDisplayIsToldOnceAndItsConnectionsStillClose) {
    if (!XServer::find("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
    XServer server;
    std::string error;
    ASSERT_TRUE(server.startXvfb("640x480x24", &error)) << error;

    std::atomic<int> told{0};
    x11::setOnDisplayLost([&] { ++told; });
    ::Display* watched = nullptr;
    ::Display* foreign = nullptr;  // as the toolkit's: no watch, survives its loss
    {
        auto xlib = x11::lockXlib();
        watched = XOpenDisplay(server.display().c_str());
        foreign = XOpenDisplay(server.display().c_str());
    }
    ASSERT_TRUE(watched && foreign);
    auto watch = std::make_unique<x11::ErrorWatch>(watched);
    x11::surviveLoss(foreign);
    // Not used after the loss: only its close finds it.
    auto opened = x11::Connection::open(server.display());
    ASSERT_TRUE(opened) << opened.error();
    std::unique_ptr<x11::Connection> idle = *std::move(opened);

    server.kill();
    // Each connection finds the loss on a thread of its own, which then ends.
    for (::Display* display : {watched, foreign})
        ASSERT_TRUE(returnsWithin([display] {
            for (int i = 0; i < 3; ++i) XSync(display, False);
        }));
    EXPECT_TRUE(watch->connectionLost());
    EXPECT_EQ(told.load(), 1);

    // Later calls and the close, here on the test's thread, fail at once.
    EXPECT_TRUE(returnsWithin([&] {
        XSync(watched, False);
        XCloseDisplay(watched);
        watch.reset();
        XCloseDisplay(foreign);
        idle.reset();
    }));
    EXPECT_EQ(told.load(), 1);
    x11::setOnDisplayLost(nullptr);
}

}  // namespace
