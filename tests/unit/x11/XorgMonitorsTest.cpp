// Several RandR monitors, and monitors that change under a running stream:
// Xorg with the dummy video driver (Xvfb cannot do either).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "X11TestSupport.h"
#include "fakes/FakeAudioSource.h"
#include "media/ScreenCapturer.h"
#include "platform/x11/X11DisplaySource.h"
#include "support/StderrCapture.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;

// Far apart in YUV, so a tolerance of 3 cannot confuse them: red is about 81/90/240, blue
// 41/240/110 and green 145/54/34.
constexpr unsigned long kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00;

// Starts a fresh Xorg for each test, with one connection to paint on it and a source to capture
// from it. Without root, the dummy driver or xrandr the tests are skipped.
class XorgMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Xorg needs root";
        if (!XServer::find("Xorg") || !XServer::find("xrandr") ||
            !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so"))
            GTEST_SKIP() << "Xorg, its dummy driver or xrandr not installed";
        std::string error;
        ASSERT_TRUE(server.startXorg(VELQOR_DUMMY_XORG_CONF, &error)) << error;
        painter = std::make_unique<RootPainter>(server.display());
        ASSERT_TRUE(painter->ok());
        X11DisplaySource::Options options;
        options.displayName = server.display();
        source = std::make_shared<X11DisplaySource>(options);
    }

    bool xrandr(const std::string& args) {
        std::string command =
            "DISPLAY=" + server.display() + " xrandr " + args + " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }

    // Two monitors side by side on a 3840x1080 screen, the right one primary.
    void splitScreen() {
        // The screen is widened first to make room for the right monitor, which starts at x =
        // 1920.
        ASSERT_TRUE(xrandr("--fb 3840x1080"));
        ASSERT_TRUE(xrandr("--setmonitor LEFT 1920/508x1080/286+0+0 DUMMY0"));
        // Made second but marked primary by the star, so a list in order of creation would differ
        // from one with the primary first. It has no output of its own, hence "none".
        ASSERT_TRUE(xrandr("--setmonitor '*RIGHT' 1920/508x1080/286+1920+0 none"));
        painter->fill(0, 0, 1920, 1080, kRed);
        painter->fill(1920, 0, 1920, 1080, kBlue);
    }

    // Uses EXPECT because an ASSERT cannot return from a function with a result. A failed listing
    // gives an empty list, which the callers' size checks then catch.
    std::vector<DisplaySource::Display> monitors() {
        auto listed = source->listDisplays();
        EXPECT_TRUE(listed) << listed.error();
        return listed ? *listed : std::vector<DisplaySource::Display>{};
    }

    static bool centreIs(const VideoFrame& f, unsigned long rgb) {
        return near(sampleYuv(f, f.width / 2, f.height / 2), expectedYuv(rgb));
    }

    XServer server;
    std::unique_ptr<RootPainter> painter;
    std::shared_ptr<X11DisplaySource> source;
    FrameSink sink;
};

TEST_F(XorgMonitorsTest, ListsEveryMonitorPrimaryFirstAndCapturesEach) {
    splitScreen();
    auto list = monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "RIGHT");
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(list[0].x, 1920);
    EXPECT_EQ(list[1].name, "LEFT");
    EXPECT_EQ(list[1].x, 0);
    EXPECT_EQ(list[1].width, 1920);
    EXPECT_EQ(list[1].height, 1080);

    // Index 0 is RIGHT, painted blue, and index 1 is LEFT, painted red: a stream that took the
    // wrong rectangle would show the other colour.
    const std::pair<size_t, unsigned long> expected[] = {{0, kBlue}, {1, kRed}};
    for (auto [index, colour] : expected) {
        // Drops the previous stream's frame, so that a match must come from this one.
        sink.clear();
        auto streaming = source->startStream(
            list[index], {1280, 720, 30}, [&](VideoFramePtr f) { sink.push(std::move(f)); },
            [&](const std::string& e) { sink.stopped(e); });
        ASSERT_TRUE(streaming) << streaming.error();
        EXPECT_TRUE(sink.waitFor([&](const VideoFrame& f) { return centreIs(f, colour); }))
            << "display " << index;
        source->stopStream();
    }
}

// Damage tracking watches the whole screen: drawing on a monitor that is not
// streamed is reported too, and must not wake the stream more than its rate.
TEST_F(XorgMonitorsTest, DrawingOnAnotherMonitorWakesAStreamAtMostAtItsRate) {
    splitScreen();
    auto list = monitors();
    ASSERT_EQ(list.size(), 2u);
    ASSERT_EQ(list[0].name, "RIGHT");
    constexpr int64_t kFps = 10;
    auto streaming = source->startStream(
        list[0], {960, 540, kFps}, [&](VideoFramePtr f) { sink.push(std::move(f)); },
        [&](const std::string& e) { sink.stopped(e); });
    ASSERT_TRUE(streaming) << streaming.error();
    ASSERT_TRUE(sink.waitFor([](const VideoFrame& f) { return centreIs(f, kBlue); }));

    // A connection of its own for the drawing thread, apart from the fixture's painter.
    RootPainter drawer(server.display());
    ASSERT_TRUE(drawer.ok());
    std::atomic<bool> drawing{true};
    std::thread painting([&] {
        for (int i = 0; drawing; ++i) {
            // The square's left edge stays below 1800 and it is 100 wide, so it ends before x =
            // 1900 and never touches RIGHT, which starts at 1920. The colour alternates so that
            // each fill differs from the one before.
            drawer.fill((i * 7) % 1800, 500, 100, 100, i % 2 ? kGreen : kRed);  // LEFT
            std::this_thread::sleep_for(2ms);
        }
    });
    // Ten looks, however long a loaded machine takes for them: at the rate cap
    // that is about a second; a look for every damage report would take a few
    // tens of milliseconds.
    constexpr uint64_t kLooks = 10;
    const auto before = source->stats();
    const auto start = std::chrono::steady_clock::now();
    auto after = before;
    while (after.looks - before.looks < kLooks && std::chrono::steady_clock::now() - start < 10s) {
        std::this_thread::sleep_for(5ms);
        after = source->stats();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drawing = false;
    // Joined before the assertions below: an ASSERT that returned with the thread still joinable
    // would end the process, and the thread uses locals of this test.
    painting.join();
    source->stopStream();

    const uint64_t looks = after.looks - before.looks;
    ASSERT_GE(looks, kLooks) << "the drawing was not reported in 10 s";
    // At most kFps looks a second, plus the once-a-second comparison; 3x leaves room.
    EXPECT_LE(static_cast<double>(looks), 3.0 * kFps * seconds + 3.0)
        << looks << " looks in " << seconds << " s of drawing elsewhere";
    // A look that finds no difference must not lead to a grab, so this count stands still while
    // the looks go up.
    EXPECT_EQ(after.grabbed, before.grabbed) << "nothing changed on the streamed monitor";
}

TEST_F(XorgMonitorsTest, TheCapturerCountsClampsAndSwitchesDisplays) {
    splitScreen();
    EXPECT_EQ(ScreenCapturer::displayCount(*source), 2);

    auto sound = std::make_shared<FakeAudioSource>();
    ScreenCapturer capturer(source, sound);
    capturer.onSample = [&](VideoFramePtr f) { sink.push(std::move(f)); };
    {
        StderrCapture log;
        // Display 5 does not exist and is clamped to the last, index 1, which the log counts from
        // one as 2/2. That is LEFT, so the frames are red.
        auto started = capturer.start(1280, 720, 30, 5);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"capture started display=2/2 1280x720@30 + audio 48kHz "
                                           "stereo"});
    }
    EXPECT_TRUE(sink.waitFor([](const VideoFrame& f) { return centreIs(f, kRed); }));
    StderrCapture quiet;
    // A negative index is clamped to 0, the primary RIGHT. The red frame still held by the sink
    // cannot pass for its blue.
    auto switched = capturer.switchDisplay(-1);
    ASSERT_TRUE(switched) << switched.error();
    EXPECT_EQ(*switched, 0);
    EXPECT_TRUE(sink.waitFor([](const VideoFrame& f) { return centreIs(f, kBlue); }));
    capturer.stop();
}

TEST_F(XorgMonitorsTest, AStreamFollowsAResizedMonitorAndStopsWhenItGoes) {
    auto list = monitors();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].name, "DUMMY0");
    painter->fill(0, 0, 1920, 1080, kRed);
    auto streaming = source->startStream(
        list[0], {960, 540, 30}, [&](VideoFramePtr f) { sink.push(std::move(f)); },
        [&](const std::string& e) { sink.stopped(e); });
    ASSERT_TRUE(streaming) << streaming.error();
    ASSERT_TRUE(sink.waitFor([](const VideoFrame& f) { return centreIs(f, kRed); }));

    // A smaller mode: grabbing the old rectangle would now fail with an X error.
    ASSERT_TRUE(xrandr("--output DUMMY0 --mode 1280x720"));
    painter->fill(0, 0, 1280, 720, kGreen);
    // The centre alone would prove little. Were the old 1920x1080 rectangle still scaled to
    // 960x540, the new 1280x720 area would fill just the top left 640x360, which includes the
    // centre at (480, 270) but not (940, 520).
    auto resized = sink.waitFor([](const VideoFrame& f) {
        return centreIs(f, kGreen) && near(sampleYuv(f, 940, 520), expectedYuv(kGreen));
    });
    ASSERT_TRUE(resized) << sink.stopError();
    // The frame keeps the size the stream was started with, whatever the monitor's mode.
    EXPECT_EQ(resized->width, 960);
    EXPECT_EQ(resized->height, 540);
    // A resize is followed within the same stream and must not be reported as a stop.
    EXPECT_EQ(sink.stops(), 0);

    ASSERT_TRUE(xrandr("--output DUMMY0 --off"));
    ASSERT_TRUE(sink.waitForStop(5s));
    EXPECT_EQ(sink.stopError(), "display gone: DUMMY0");
    source->stopStream();
    // Stopping a stream that has already ended by itself must not report a second stop.
    EXPECT_EQ(sink.stops(), 1);
}

}  // namespace
