/*
 * Checks x11::X11Screen against a private 1920x1080 Xvfb that the tests leave alone, freeze,
 * reconfigure through xrandr or end. The size from area() is the one last listed, while monitors()
 * makes a new listing that also renews that size. A change nobody asked about reaches the size
 * some time later, so the tests poll for it with eventually().
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/x11/X11Screen.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A condition that turns true during the last sleep still counts, because it is tested again
// before the deadline is.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class X11ScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        if (!XServer::find("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        ASSERT_TRUE(server.startXvfb("1920x1080x24", &error)) << error;
        screen = std::make_unique<x11::X11Screen>(server.display());
    }
    void TearDown() override {
        // A test that fails between SIGSTOP and SIGCONT leaves the server frozen, and a stopped
        // process does not act on an ordinary termination signal until it continues. The pid is
        // checked because kill() with zero or a negative pid signals a group of processes.
        if (server.pid() > 0) ::kill(server.pid(), SIGCONT);
    }

    bool xrandr(const std::string& args) {
        std::string command =
            "DISPLAY=" + server.display() + " xrandr " + args + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    bool sizeIs(double width, double height) {
        MainDisplay::Area size = screen->area();
        return size.width == width && size.height == height;
    }

    XServer server;
    std::unique_ptr<x11::X11Screen> screen;
};

TEST_F(X11ScreenTest, ListsTheScreenAndKnowsItsSize) {
    auto monitors = screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(monitors->size(), 1u);
    EXPECT_EQ(monitors->at(0).width, 1920);
    EXPECT_EQ(monitors->at(0).height, 1080);
    EXPECT_TRUE(sizeIs(1920, 1080));
}

// The cursor poller asks on a session strand: a server that does not answer
// must not hold it up. The size is the one last listed.
TEST_F(X11ScreenTest, TheSizeNeverWaitsForTheServer) {
    ASSERT_TRUE(eventually([&] { return sizeIs(1920, 1080); }));
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    auto start = Clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(sizeIs(1920, 1080));
    EXPECT_LT(Clock::now() - start, 500ms);
    ASSERT_EQ(::kill(server.pid(), SIGCONT), 0);
}

TEST_F(X11ScreenTest, FollowsMonitorChangesAndListsThemAtOnce) {
    if (!XServer::find("xrandr")) GTEST_SKIP() << "xrandr not installed";
    ASSERT_TRUE(eventually([&] { return sizeIs(1920, 1080); }));
    const uint64_t before = screen->listings();
    // The star makes the monitor primary and is quoted to keep the shell from expanding it;
    // 960/254 is pixels over millimetres.
    ASSERT_TRUE(xrandr("--setmonitor '*LEFT' 960/254x540/143+0+0 none"));
    // A listing asked for after the change shows it.
    auto monitors = screen->monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_FALSE(monitors->empty());
    EXPECT_EQ(monitors->at(0).name, "LEFT");
    EXPECT_EQ(monitors->at(0).width, 960);
    EXPECT_TRUE(monitors->at(0).primary);
    // Not polled: the listing has already renewed the size when it returns.
    EXPECT_TRUE(sizeIs(960, 540));
    EXPECT_GT(screen->listings(), before);
    // Without anyone asking, the watch picks up the next change on its own.
    ASSERT_TRUE(xrandr("--delmonitor LEFT"));
    EXPECT_TRUE(eventually([&] { return sizeIs(1920, 1080); }));
}

TEST_F(X11ScreenTest, AServerThatEndsLeavesNoSizeAndAReason) {
    ASSERT_TRUE(eventually([&] { return sizeIs(1920, 1080); }));
    server.stop();
    EXPECT_TRUE(eventually([&] { return sizeIs(0, 0); }));
    auto monitors = screen->monitors();
    EXPECT_FALSE(monitors);
    EXPECT_NE(monitors.error().find("X"), std::string::npos) << monitors.error();
}

}  // namespace
