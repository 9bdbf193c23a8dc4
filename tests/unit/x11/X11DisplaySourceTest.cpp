#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "X11TestSupport.h"
#include "platform/x11/X11DisplaySource.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff,
                        kYellow = 0xffff00, kGrey = 0x808080;

int64_t monotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One Xvfb per test (CTest runs each test as its own process).
class X11DisplaySourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        if (!XServer::find("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
        ASSERT_TRUE(server.startXvfb("1920x1080x24", &error)) << error;
        painter = std::make_unique<RootPainter>(server.display());
        ASSERT_TRUE(painter->ok());
    }

    std::unique_ptr<X11DisplaySource> makeSource(bool shm = true, bool damage = true) {
        X11DisplaySource::Options options;
        options.displayName = server.display();
        options.useShm = shm;
        options.useDamage = damage;
        return std::make_unique<X11DisplaySource>(options);
    }

    DisplaySource::Display onlyMonitor(X11DisplaySource& source) {
        std::vector<DisplaySource::Display> displays;
        std::string error;
        EXPECT_TRUE(source.listDisplays(displays, error)) << error;
        return displays.empty() ? DisplaySource::Display{} : displays[0];
    }

    bool start(X11DisplaySource& source, int64_t w, int64_t h, int64_t fps,
               DisplaySource::Display monitor) {
        std::string error;
        bool ok = source.startStream(
            monitor, {w, h, fps}, [this](VideoFramePtr f) { sink.push(std::move(f)); },
            [this](const std::string& e) { sink.stopped(e); }, error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }

    // Four quadrants: red, green / blue, white.
    void paintQuadrants() {
        painter->fill(0, 0, 960, 540, kRed);
        painter->fill(960, 0, 960, 540, kGreen);
        painter->fill(0, 540, 960, 540, kBlue);
        painter->fill(960, 540, 960, 540, kWhite);
    }

    // The colour at the centre of each quadrant of a frame.
    static bool showsQuadrants(const VideoFrame& f) {
        int w = f.width, h = f.height;
        return near(sampleYuv(f, w / 4, h / 4), expectedYuv(kRed)) &&
               near(sampleYuv(f, 3 * w / 4, h / 4), expectedYuv(kGreen)) &&
               near(sampleYuv(f, w / 4, 3 * h / 4), expectedYuv(kBlue)) &&
               near(sampleYuv(f, 3 * w / 4, 3 * h / 4), expectedYuv(kWhite));
    }

    static bool showsColour(const VideoFrame& f, unsigned long rgb) {
        return near(sampleYuv(f, f.width / 2, f.height / 2), expectedYuv(rgb));
    }

    XServer server;
    std::unique_ptr<RootPainter> painter;
    FrameSink sink;
};

TEST_F(X11DisplaySourceTest, ListsTheScreenAsOneMonitor) {
    auto source = makeSource();
    std::vector<DisplaySource::Display> displays;
    std::string error;
    ASSERT_TRUE(source->listDisplays(displays, error)) << error;
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].x, 0);
    EXPECT_EQ(displays[0].y, 0);
    EXPECT_EQ(displays[0].width, 1920);
    EXPECT_EQ(displays[0].height, 1080);
    EXPECT_FALSE(displays[0].name.empty());
}

TEST_F(X11DisplaySourceTest, FramesCarryThePaintedColoursAtEveryOutputSize) {
    paintQuadrants();
    struct Case {
        int64_t w, h;
        bool shm;
    };
    // Same size (direct conversion), smaller and larger (both scaling orders),
    // odd sizes, and the XGetImage path.
    const Case cases[] = {{1920, 1080, true}, {640, 360, true},    {2560, 1440, true},
                          {1281, 721, true},  {1920, 1080, false}, {800, 450, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.shm ? " shm" : ""));
        auto source = makeSource(c.shm);
        sink.clear();
        ASSERT_TRUE(start(*source, c.w, c.h, 30, onlyMonitor(*source)));
        auto frame = sink.waitFor([](const VideoFrame&) { return true; });
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width, c.w);
        EXPECT_EQ(frame->height, c.h);
        EXPECT_EQ(source->stats().shm, c.shm);
        for (auto [fx, fy, rgb] : {std::tuple{1, 1, kRed}, std::tuple{3, 1, kGreen},
                                   std::tuple{1, 3, kBlue}, std::tuple{3, 3, kWhite}}) {
            Yuv got = sampleYuv(*frame, int(c.w) * fx / 4, int(c.h) * fy / 4);
            EXPECT_TRUE(near(got, expectedYuv(rgb)))
                << "at quadrant " << fx << "," << fy << ": got " << text(got) << ", expected "
                << text(expectedYuv(rgb));
        }
        source->stopStream();
    }
}

TEST_F(X11DisplaySourceTest, ChangesOfThePictureShowInLaterFrames) {
    for (bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "with damage tracking" : "grabbing every frame");
        painter->fill(0, 0, 1920, 1080, kGrey);
        auto source = makeSource(true, damage);
        sink.clear();
        ASSERT_TRUE(start(*source, 1920, 1080, 30, onlyMonitor(*source)));
        ASSERT_TRUE(sink.waitFor([](const VideoFrame& f) { return showsColour(f, kGrey); }));
        painter->fill(0, 0, 1920, 1080, kYellow);
        auto changed = sink.waitFor([](const VideoFrame& f) { return showsColour(f, kYellow); });
        ASSERT_TRUE(changed);
        // A small change in one corner shows too.
        painter->fill(1800, 1000, 40, 40, kBlue);
        EXPECT_TRUE(sink.waitFor([](const VideoFrame& f) {
            return near(sampleYuv(f, 1820, 1020), expectedYuv(kBlue));
        }));
        source->stopStream();
    }
}

TEST_F(X11DisplaySourceTest, FramesComeAtAboutTheRateWithMonotonicTimes) {
    paintQuadrants();
    auto source = makeSource();
    std::vector<std::pair<int64_t, int64_t>> times;  // pts, arrival
    std::mutex mutex;
    std::string error;
    ASSERT_TRUE(source->startStream(
        onlyMonitor(*source), {1920, 1080, 10},
        [&](VideoFramePtr f) {
            std::lock_guard lock(mutex);
            times.emplace_back(f->ptsValue, monotonicMicros());
            EXPECT_EQ(f->ptsTimescale, 1000000);
        },
        [](const std::string&) {}, error))
        << error;
    std::this_thread::sleep_for(1s);
    size_t atTen;
    {
        std::lock_guard lock(mutex);
        atTen = times.size();
    }
    ASSERT_TRUE(source->updateFps(30, error)) << error;
    std::this_thread::sleep_for(1s);
    source->stopStream();

    EXPECT_GE(atTen, 5u);
    EXPECT_LE(atTen, 13u);
    size_t atThirty = times.size() - atTen;
    EXPECT_GE(atThirty, 15u);
    EXPECT_LE(atThirty, 33u);
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_LE(times[i].first, times[i].second);  // stamped before it arrived
        EXPECT_GT(times[i].first, times[i].second - 1000000);
        if (i) {
            EXPECT_GT(times[i].first, times[i - 1].first);
        }
    }
    EXPECT_FALSE(source->updateFps(30, error));  // stopped
}

TEST_F(X11DisplaySourceTest, AnUnchangedScreenIsRepeatedNotGrabbed) {
    paintQuadrants();
    for (bool damage : {true, false}) {
        auto source = makeSource(true, damage);
        ASSERT_TRUE(start(*source, 640, 360, 30, onlyMonitor(*source)));
        std::this_thread::sleep_for(700ms);
        auto stats = source->stats();
        source->stopStream();
        if (damage) {
            EXPECT_LE(stats.grabbed, 3u);
            EXPECT_GE(stats.repeated, 5u);
        } else {
            EXPECT_GE(stats.grabbed, 5u);
            EXPECT_EQ(stats.repeated, 0u);
        }
    }
}

TEST_F(X11DisplaySourceTest, StopsAndStartsAgain) {
    paintQuadrants();
    auto source = makeSource();
    auto monitor = onlyMonitor(*source);
    for (int round = 0; round < 3; ++round) {
        sink.clear();
        ASSERT_TRUE(start(*source, 960, 540, 30, monitor));
        ASSERT_TRUE(sink.waitFor(showsQuadrants)) << "round " << round;
        source->stopStream();
        int after = sink.count();
        std::this_thread::sleep_for(150ms);
        EXPECT_EQ(sink.count(), after) << "a frame arrived after stopStream returned";
    }
    source->stopStream();  // twice is harmless
    EXPECT_EQ(sink.stops(), 0);
    std::string error;
    EXPECT_FALSE(source->updateFps(30, error));
}

TEST_F(X11DisplaySourceTest, AnXErrorStopsTheStreamOnce) {
    auto source = makeSource();
    auto outside = onlyMonitor(*source);
    outside.x = 1000;  // reaches past the right edge of the screen
    ASSERT_TRUE(start(*source, 640, 360, 30, outside));
    ASSERT_TRUE(sink.waitForStop(3s));
    EXPECT_NE(sink.stopError().find("BadMatch"), std::string::npos) << sink.stopError();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sink.stops(), 1);
    EXPECT_EQ(sink.count(), 0);
    std::string error;
    EXPECT_FALSE(source->updateFps(15, error));
    source->stopStream();

    // The source is still usable afterwards.
    paintQuadrants();
    ASSERT_TRUE(start(*source, 640, 360, 30, onlyMonitor(*source)));
    EXPECT_TRUE(sink.waitFor(showsQuadrants));
}

TEST_F(X11DisplaySourceTest, ALostServerStopsTheStreamWithoutEndingTheProcess) {
    auto source = makeSource();
    ASSERT_TRUE(start(*source, 640, 360, 30, onlyMonitor(*source)));
    ASSERT_TRUE(sink.waitFor([](const VideoFrame&) { return true; }));
    painter.reset();
    server.kill();
    ASSERT_TRUE(sink.waitForStop(5s));
    EXPECT_EQ(sink.stopError(), "X connection lost");
    source->stopStream();
    EXPECT_EQ(sink.stops(), 1);

    // A server started meanwhile (tests run side by side) must not answer
    // for the lost one.
    XServer next;
    ASSERT_TRUE(next.startXvfb("640x480x24"));
    EXPECT_NE(next.display(), server.display());

    std::vector<DisplaySource::Display> displays;
    std::string error;
    EXPECT_FALSE(source->listDisplays(displays, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(source->startStream(
        DisplaySource::Display{"screen", 0, 0, 1920, 1080, true}, {640, 360, 30},
        [](VideoFramePtr) {}, [](const std::string&) {}, error));
}

TEST_F(X11DisplaySourceTest, RefusesUnusableSizesAndRates) {
    auto source = makeSource();
    auto monitor = onlyMonitor(*source);
    const DisplaySource::StreamConfig bad[] = {
        {0, 1080, 30}, {1920, -1, 30}, {100000, 1080, 30}, {1920, 1080, 0}, {1920, 1080, -5}};
    for (const auto& config : bad) {
        std::string error;
        EXPECT_FALSE(source->startStream(
            monitor, config, [](VideoFramePtr) {}, [](const std::string&) {}, error));
        EXPECT_NE(error.find("out of range"), std::string::npos) << error;
    }
    ASSERT_TRUE(start(*source, 640, 360, 30, monitor));
    std::string error;
    EXPECT_FALSE(source->updateFps(0, error));
    EXPECT_FALSE(source->updateFps(int64_t(1) << 40, error));
    EXPECT_TRUE(source->updateFps(5, error));
}

}  // namespace
