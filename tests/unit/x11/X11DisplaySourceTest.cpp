#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>

#include "X11TestSupport.h"
#include "media/FramePool.h"
#include "media/MediaTime.h"
#include "platform/common/Nv12Converter.h"
#include "platform/x11/X11DisplaySource.h"
#include "platform/x11/X11Grabber.h"
#include "platform/x11/X11Threads.h"
#include "support/XServer.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned long kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff,
                        kYellow = 0xffff00, kGrey = 0x808080;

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
        auto displays = source.listDisplays();
        EXPECT_TRUE(displays) << displays.error();
        return displays && !displays->empty() ? displays->front() : DisplaySource::Display{};
    }

    bool start(X11DisplaySource& source, int64_t w, int64_t h, int64_t fps,
               DisplaySource::Display monitor) {
        auto started = source.startStream(
            monitor, {w, h, fps}, [this](VideoFramePtr f) { sink.push(std::move(f)); },
            [this](const std::string& e) { sink.stopped(e); });
        EXPECT_TRUE(started) << started.error();
        return started.ok();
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

    // The source's counters once `done` holds them, or after `timeout`.
    static x11::CaptureStats waitForStats(X11DisplaySource& source,
                                          const std::function<bool(const x11::CaptureStats&)>& done,
                                          std::chrono::milliseconds timeout = 10s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        auto stats = source.stats();
        while (!done(stats) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
            stats = source.stats();
        }
        return stats;
    }

    XServer server;
    std::unique_ptr<RootPainter> painter;
    FrameSink sink;
};

TEST_F(X11DisplaySourceTest, ListsTheScreenAsOneMonitor) {
    auto source = makeSource();
    auto listed = source->listDisplays();
    ASSERT_TRUE(listed) << listed.error();
    const auto& displays = *listed;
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

TEST_F(X11DisplaySourceTest, AMovingScreenComesAtAboutTheRateWithMonotonicTimes) {
    paintQuadrants();
    // Moving content faster than either rate, on a connection of its own.
    RootPainter mover(server.display());
    ASSERT_TRUE(mover.ok());
    std::atomic<bool> moving{true};
    std::thread painting([&] {
        for (int i = 0; moving; ++i) {
            mover.fill((i * 7) % 1800, 500, 100, 100, i % 2 ? kYellow : kBlue);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto source = makeSource();
    std::vector<std::pair<int64_t, int64_t>> times;  // pts, arrival
    std::mutex mutex;
    std::condition_variable arrived;
    auto streaming = source->startStream(
        onlyMonitor(*source), {1920, 1080, 10},
        [&](VideoFramePtr f) {
            {
                std::lock_guard lock(mutex);
                times.emplace_back(f->ptsValue, MediaTime::monotonicMicros());
            }
            arrived.notify_all();
            EXPECT_EQ(f->ptsTimescale, 1000000);
        },
        [](const std::string&) {});
    ASSERT_TRUE(streaming) << streaming.error();
    // The rate over a second's worth of frames from the `from`-th, by the
    // frames' own times (0 when they do not come).
    auto rateFrom = [&](size_t from, int64_t fps) {
        size_t last = from + size_t(fps);
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, 10s, [&] { return times.size() > last; })) return 0.0;
        return double(fps) * 1e6 / double(times[last].first - times[from].first);
    };
    // The first interval follows the start's whole read.
    double atTen = rateFrom(1, 10);
    auto rateChanged = source->updateFps(30);
    ASSERT_TRUE(rateChanged) << rateChanged.error();
    size_t updated;
    {
        std::lock_guard lock(mutex);
        updated = times.size();
    }
    // The first frame after the change may still keep the old frame time.
    double atThirty = rateFrom(updated + 1, 30);
    source->stopStream();
    moving = false;
    painting.join();

    // A loaded machine only delays looks (down to 19 a second at 30 under
    // ThreadSanitizer on a busy machine), so half the rate stays below the
    // floor under any load; twice the rate is well above the ceiling.
    for (auto [rate, fps] : {std::pair{atTen, 10.0}, std::pair{atThirty, 30.0}}) {
        EXPECT_GE(rate, fps * 0.55) << "asked for " << fps << " a second";
        EXPECT_LE(rate, fps * 1.4) << "asked for " << fps << " a second";
    }
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_LE(times[i].first, times[i].second);  // stamped before it arrived
        EXPECT_GT(times[i].first, times[i].second - 1000000);
        if (i) {
            EXPECT_GT(times[i].first, times[i - 1].first);
        }
    }
    EXPECT_EQ(source->updateFps(30).error(), "no running stream");
}

TEST_F(X11DisplaySourceTest, AStillScreenGivesTheFirstFrameAndThenNothing) {
    paintQuadrants();
    for (bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "with damage tracking" : "grabbing every tick");
        auto source = makeSource(true, damage);
        sink.clear();
        int before = sink.count();
        ASSERT_TRUE(start(*source, 1920, 1080, 30, onlyMonitor(*source)));
        auto firstFrame = sink.waitFor(showsQuadrants);
        ASSERT_TRUE(firstFrame) << "the first frame comes at once";
        int first = sink.count();
        EXPECT_EQ(first, before + 1);
        // Damage tracking reads the whole picture to compare only once a
        // second: two such comparisons. Grabbing every tick compares at the
        // rate: twenty.
        uint64_t comparisons = damage ? 2 : 20;
        auto stats = waitForStats(
            *source, [&](const x11::CaptureStats& s) { return s.unchanged >= comparisons; });
        double seconds = double(MediaTime::monotonicMicros() - firstFrame->ptsValue) / 1e6;
        source->stopStream();
        SCOPED_TRACE("grabbed " + std::to_string(stats.grabbed) + ", unchanged " +
                     std::to_string(stats.unchanged) + " in " + std::to_string(seconds) +
                     " s, frames " + std::to_string(sink.count() - before));
        ASSERT_GE(stats.unchanged, comparisons);
        EXPECT_EQ(sink.count(), first) << "frames of a still screen were sent";
        EXPECT_EQ(stats.grabbed, 1u);
        EXPECT_EQ(stats.partial, 0u);
        // A loaded machine only spaces the comparisons further apart (8 a
        // second at 30 under ThreadSanitizer on a busy machine). With
        // damage tracking each comes a second after the last at the earliest.
        if (damage)
            EXPECT_LE(double(stats.unchanged), seconds) << "more than one a second";
        else
            EXPECT_GE(double(stats.unchanged), seconds * 3) << "fewer than 3 a second";
    }
}

TEST_F(X11DisplaySourceTest, AChangeAfterAnIdleGapComesPromptlyWithItsTrueTime) {
    painter->fill(0, 0, 1920, 1080, kGrey);
    for (bool damage : {true, false}) {
        SCOPED_TRACE(damage ? "with damage tracking" : "grabbing every tick");
        painter->fill(600, 400, 200, 30, kGrey);
        auto source = makeSource(true, damage);
        sink.clear();
        ASSERT_TRUE(start(*source, 1920, 1080, 30, onlyMonitor(*source)));
        ASSERT_TRUE(sink.waitFor([](const VideoFrame&) { return true; }));
        // An idle second: until damage tracking's comparison, due a second
        // after the first frame (drawn after it, no late one takes the change
        // in whole), or a second's worth of ticks without it.
        uint64_t comparisons = damage ? 1 : 30;
        auto idled = waitForStats(
            *source, [&](const x11::CaptureStats& s) { return s.unchanged >= comparisons; });
        ASSERT_GE(idled.unchanged, comparisons);
        int idle = sink.count();
        // A typing-sized change.
        int64_t painted = MediaTime::monotonicMicros();
        painter->fill(600, 400, 200, 30, kBlue);
        auto frame = sink.waitFor(
            [](const VideoFrame& f) { return near(sampleYuv(f, 700, 415), expectedYuv(kBlue)); });
        int64_t arrived = MediaTime::monotonicMicros();
        ASSERT_TRUE(frame);
        EXPECT_EQ(sink.count(), idle + 1);
        // The next tick is at most 33 ms away; a loaded machine gets plenty more.
        EXPECT_LT(arrived - painted, 500000);
        EXPECT_GE(frame->ptsValue, painted - 34000);  // at most one tick before the grab
        EXPECT_LE(frame->ptsValue, arrived);
        auto stats = source->stats();
        source->stopStream();
        EXPECT_EQ(stats.grabbed, 2u);
        EXPECT_EQ(stats.partial, damage ? 1u : 0u) << "a small change is read in part";
    }
}

// With damage tracking the capture sleeps until something is drawn and grabs
// it then, not at the next look the rate allows; stopping wakes it at once.
TEST_F(X11DisplaySourceTest, WithDamageAChangeIsGrabbedWhenDrawnNotAtTheNextLook) {
    painter->fill(0, 0, 1920, 1080, kGrey);
    auto source = makeSource(true, true);
    sink.clear();
    // One look a second: looks on a fixed cadence would fall on first + k s.
    ASSERT_TRUE(start(*source, 1920, 1080, 1, onlyMonitor(*source)));
    auto first = sink.waitFor([](const VideoFrame&) { return true; });
    ASSERT_TRUE(first);
    // Drawn once the comparison due a second after the first frame found
    // nothing new: a late one cannot take the drawing in.
    auto compared =
        waitForStats(*source, [](const x11::CaptureStats& s) { return s.unchanged >= 1; });
    ASSERT_EQ(compared.unchanged, 1u);
    int64_t painted = MediaTime::monotonicMicros();
    painter->fill(600, 400, 200, 30, kBlue);
    auto frame = sink.waitFor(
        [](const VideoFrame& f) { return near(sampleYuv(f, 700, 415), expectedYuv(kBlue)); });
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->ptsValue, painted);
    // The next look on the cadence would be about a second after the drawing.
    EXPECT_LT(frame->ptsValue - painted, 450'000);

    std::this_thread::sleep_for(200ms);  // asleep again, until the refresh is due
    int64_t stopping = MediaTime::monotonicMicros();
    source->stopStream();
    EXPECT_LT(MediaTime::monotonicMicros() - stopping, 500'000);
}

// A fresh whole grab and conversion of the monitor at the output size.
std::shared_ptr<FramePool::Buffer> referencePicture(const std::string& display, int32_t w,
                                                    int32_t h, std::string& error) {
    FramePool pool(w, h, 1);
    auto out = pool.acquire();
    auto lock = x11::lockXlib();
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) {
        error = "cannot open " + display;
        return nullptr;
    }
    {
        x11::ErrorWatch watch(x);
        x11::X11Grabber grabber(x, watch);
        auto grabbed = grabber.setup(1920, 1080, true);
        if (grabbed) grabbed = grabber.grab(0, 0);
        if (grabbed) {
            common::Nv12Converter().convert(grabber.pixels(), grabber.stride(), 1920, 1080, *out);
        } else {
            error = grabbed.error();
            out.reset();
        }
    }
    XCloseDisplay(x);
    return out;
}

// "" when the frame holds the same NV12 bytes as `want`, else where it differs.
std::string difference(const VideoFrame& got, FramePool::Buffer& want) {
    for (int32_t row = 0; row < got.height; ++row)
        for (int32_t col = 0; col < got.width; ++col)
            if (got.y[size_t(row) * got.strideY + col] !=
                want.y()[size_t(row) * want.strideY + col])
                return "Y differs at " + std::to_string(col) + "," + std::to_string(row);
    int32_t chromaBytes = (got.width + 1) / 2 * 2;
    for (int32_t row = 0; row < (got.height + 1) / 2; ++row)
        if (std::memcmp(got.uv + size_t(row) * got.strideUV,
                        want.uv() + size_t(row) * want.strideUV, size_t(chromaBytes)) != 0)
            return "CbCr differs in chroma row " + std::to_string(row);
    return "";
}

TEST_F(X11DisplaySourceTest, PartialUpdatesGiveTheBytesOfAWholeConversion) {
    struct Paint {
        int x, y, w, h;
    };
    struct Case {
        const char* what;
        std::vector<Paint> paints;
    };
    std::mt19937 random(13);
    std::vector<Paint> series;
    for (int i = 0; i < 40; ++i)
        series.push_back({int(random() % 1900), int(random() % 1060), int(1 + random() % 60),
                          int(1 + random() % 25)});
    const Case cases[] = {
        {"one pixel at odd coordinates", {{101, 57, 1, 1}}},
        {"a typed word", {{333, 777, 200, 30}}},
        {"odd size at odd place", {{1001, 3, 7, 5}}},
        {"the corners", {{0, 0, 1, 1}, {1919, 0, 1, 1}, {0, 1079, 1, 1}, {1919, 1079, 1, 1}}},
        {"past the right and bottom edges", {{1890, 1050, 100, 100}}},
        {"several apart", {{10, 10, 5, 5}, {900, 500, 33, 17}, {1500, 1000, 41, 3}}},
        {"several close together", {{400, 400, 9, 9}, {411, 403, 9, 9}, {425, 399, 3, 21}}},
        {"forty random small paints", series},
    };
    for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // A busy background, so that misplaced or stale pixels show.
        for (int i = 0; i < 48; ++i)
            painter->fill((i * 173) % 1900, (i * 97) % 1060, 150, 90,
                          (0x3a17c5ul * unsigned(i + 1)) & 0xfffffful);
        auto source = makeSource();
        sink.clear();
        int started = sink.count();
        ASSERT_TRUE(start(*source, w, h, 30, onlyMonitor(*source)));
        ASSERT_TRUE(sink.settle(started, 300ms));
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A look that comes late on a loaded machine can find the whole
            // comparison due and take the change in with it; such a frame
            // says nothing of partial reads, so the case is drawn again, in
            // new colours, until its frames were all read in part.
            bool readInPart = false;
            for (int attempt = 0; attempt < 5 && !readInPart; ++attempt) {
                auto before = source->stats();
                int framesBefore = sink.count();
                for (const Paint& p : c.paints) {
                    painter->fill(p.x, p.y, p.w, p.h, random() & 0xffffff);
                    // Spread over several frames, so that pooled buffers come
                    // back with different amounts to catch up.
                    if (c.paints.size() > 5)
                        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
                }
                auto frame = sink.settle(framesBefore, 300ms);
                ASSERT_TRUE(frame);
                auto after = source->stats();
                readInPart = after.partial > before.partial &&
                             after.grabbed - after.partial == before.grabbed - before.partial;
                if (!readInPart) continue;
                std::string error;
                auto want = referencePicture(server.display(), w, h, error);
                ASSERT_TRUE(want) << error;
                EXPECT_EQ(difference(*frame, *want), "");
            }
            EXPECT_TRUE(readInPart) << "a whole read took every attempt in";
        }
        source->stopStream();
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
    EXPECT_EQ(source->updateFps(30).error(), "no running stream");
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
    EXPECT_EQ(source->updateFps(15).error(), "no running stream");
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

    auto listed = source->listDisplays();
    EXPECT_FALSE(listed);
    EXPECT_FALSE(listed.error().empty());
    EXPECT_FALSE(source->startStream(
        DisplaySource::Display{"screen", 0, 0, 1920, 1080, true}, {640, 360, 30},
        [](VideoFramePtr) {}, [](const std::string&) {}));
}

TEST_F(X11DisplaySourceTest, RefusesUnusableSizesAndRates) {
    auto source = makeSource();
    auto monitor = onlyMonitor(*source);
    const DisplaySource::StreamConfig bad[] = {
        {0, 1080, 30}, {1920, -1, 30}, {100000, 1080, 30}, {1920, 1080, 0}, {1920, 1080, -5}};
    for (const auto& config : bad) {
        auto refused = source->startStream(
            monitor, config, [](VideoFramePtr) {}, [](const std::string&) {});
        EXPECT_NE(refused.error().find("out of range"), std::string::npos) << refused.error();
    }
    ASSERT_TRUE(start(*source, 640, 360, 30, monitor));
    EXPECT_EQ(source->updateFps(0).error(), "frame rate out of range: 0");
    EXPECT_EQ(source->updateFps(int64_t(1) << 40).error(),
              "frame rate out of range: 1099511627776");
    auto changed = source->updateFps(5);
    EXPECT_TRUE(changed) << changed.error();
}

}  // namespace
