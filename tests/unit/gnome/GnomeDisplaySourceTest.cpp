/*
 * Runs the GNOME display source against a real headless compositor session. The fixture starts the
 * session with the asked virtual monitors, opens the bus and builds the display configuration and
 * the source on that one connection. Tests list displays, start a stream and watch what its two
 * callbacks record in Received, whose mutex and condition variable connect the callbacks with the
 * waiting test. A probe window supplies a known colour and repaints on command, so content,
 * silence and change can be told apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/gnome/GnomeDisplaySource.h"
#include "support/GnomeSession.h"

namespace {

using namespace std::chrono_literals;
using Display = DisplaySource::Display;

// What a stream delivered: frame count, the centre sample of the newest
// frame, stop calls.
struct Received {
    // Guards the fields below, which the stream's callbacks write while the test waits on or reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    int frames = 0;
    int width = 0, height = 0;
    uint8_t y = 0, u = 0, v = 0;
    int stops = 0;
    std::string why;

    DisplaySource::FrameCallback onFrame() {
        return [this](VideoFramePtr frame) {
            std::lock_guard lock(mutex);
            ++frames;
            width = frame->width;
            height = frame->height;
            // Division binds tighter than &, so this halves first and then rounds down to an even
            // position: a width of 1366 gives 683, then 682. An even column is needed because NV12
            // stores U and V in pairs, so the same number is the byte offset of U in the chroma
            // row, with V right after it.
            int cx = frame->width / 2 & ~1, cy = frame->height / 2 & ~1;
            y = frame->y[size_t(cy) * frame->strideY + cx];
            u = frame->uv[size_t(cy / 2) * frame->strideUV + cx];
            v = frame->uv[size_t(cy / 2) * frame->strideUV + cx + 1];
            changed.notify_all();
        };
    }
    DisplaySource::StoppedCallback onStopped() {
        return [this](const std::string& error) {
            std::lock_guard lock(mutex);
            ++stops;
            why = error;
            changed.notify_all();
        };
    }
    template <typename Done>
    bool waitFor(Done done, std::chrono::milliseconds limit = 10s) {
        // The predicate runs with the mutex held, so it may read the fields directly but must not
        // call frameCount(), which would lock the same mutex again. On timeout the predicate's
        // last result is returned.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }
    int frameCount() {
        std::lock_guard lock(mutex);
        return frames;
    }
};

// The probe's green (20a040) in BT.601 video range.
constexpr int kGreenY = 111, kGreenU = 105, kGreenV = 79;

class GnomeDisplaySourceTest : public testing::Test {
protected:
    void start(const std::vector<std::string>& monitors) {
        if (auto missing = GnomeSession::missing(); !missing.empty())
            GTEST_SKIP() << "the GNOME session needs " << missing;
        std::string error;
        ASSERT_TRUE(session_.start(monitors, &error)) << error;
        auto bus = gnome::MutterBus::open();
        ASSERT_TRUE(bus) << bus.error();
        bus_ = *bus;
        // The configuration and the source share this bus connection, which is opened only after
        // the session has started.
        config_ = std::make_shared<gnome::MutterDisplayConfig>(bus_);
        source_ = std::make_unique<gnome::GnomeDisplaySource>(bus_, config_);
    }

    // The full-screen probe window in `colour`, drawn.
    void showProbe(const std::string& colour) {
        ::setenv("GDK_BACKEND", "wayland", 1);
        // The system interpreter: python3-gi is installed for it, not for
        // another python3 on PATH.
        auto pid =
            session_.spawn({"/usr/bin/python3", "-u",
                            VELQOR_SOURCE_DIR "/tests/integration/gnome/wayland_probe.py", colour},
                           &probeInput_);
        ASSERT_TRUE(pid);
        probe_ = *pid;
        // Reads the whole log afresh at each poll, as the probe is still writing it. The -u flag
        // above keeps Python from holding "ready" back in its output buffer.
        auto output = [&] {
            std::ifstream log(session_.logOf("python3", probe_));
            std::stringstream text;
            text << log.rdbuf();
            return text.str();
        };
        ASSERT_TRUE(GnomeSession::waitFor([&] {
            return output().find("ready") != std::string::npos;
        })) << "the probe window did not appear: "
            << output();
    }

    void TearDown() override {
        // The stream stops before the objects it uses are released, in the reverse of the order
        // start() made them. The source is null if start() failed early.
        if (source_) source_->stopStream();
        source_.reset();
        config_.reset();
        bus_.reset();
        if (probeInput_ >= 0) ::close(probeInput_);
    }

    GnomeSession session_;
    std::shared_ptr<gnome::MutterBus> bus_;
    std::shared_ptr<gnome::MutterDisplayConfig> config_;
    std::unique_ptr<gnome::GnomeDisplaySource> source_;
    pid_t probe_ = -1;
    // Write end of the probe's input, filled in by spawn(); it stays -1 in tests that show no
    // probe, and TearDown then closes nothing.
    int probeInput_ = -1;
};

// The window's colour arrives in the NV12 frames at the asked size; then a
// still desktop sends nothing for a second, and the next change is sent.
TEST_F(GnomeDisplaySourceTest, StreamsTheWindowAndNothingWhileStill) {
    // A fatal assertion inside a helper returns only from that helper; this wrapper makes it end
    // the test as well.
    ASSERT_NO_FATAL_FAILURE(start({"1280x720"}));
    ASSERT_NO_FATAL_FAILURE(showProbe("20a040"));
    auto displays = source_->listDisplays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 1u);
    Received got;
    auto started =
        source_->startStream(displays->front(), {640, 360, 30}, got.onFrame(), got.onStopped());
    ASSERT_TRUE(started) << started.error();
    // Waits for the colour and not just for a first frame, which might show something else. For
    // 20a040 the luma is 16 + 0.257*32 + 0.504*160 + 0.098*64, about 111; the margin of 3 allows
    // for rounding and scaling.
    ASSERT_TRUE(got.waitFor([&] {
        return std::abs(got.y - kGreenY) <= 3 && std::abs(got.u - kGreenU) <= 3 &&
               std::abs(got.v - kGreenV) <= 3;
    })) << got.frames
        << " frames, centre Y/U/V " << int(got.y) << "/" << int(got.u) << "/" << int(got.v);
    EXPECT_EQ(got.width, 640);
    EXPECT_EQ(got.height, 360);

    std::this_thread::sleep_for(500ms);  // the window has settled
    // Taken after the pause so that late frames of the window appearing are not counted. A source
    // that sent unchanged pictures at 30 frames a second would add about 30 in the next second.
    const int settled = got.frameCount();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(got.frameCount(), settled) << "frames of a still desktop";

    // The newline ends the command for the probe. The new colour swaps green and blue, so the
    // whole window changes.
    const std::string repaint = "colour 2040a0\n";
    ASSERT_EQ(::write(probeInput_, repaint.data(), repaint.size()), ssize_t(repaint.size()));
    EXPECT_TRUE(got.waitFor([&] { return got.frames > settled; }));
    EXPECT_EQ(got.stops, 0);
}

// A second virtual monitor is listed beside the first with its geometry,
// and can be streamed at its own size.
TEST_F(GnomeDisplaySourceTest, ListsAndStreamsASecondMonitor) {
    ASSERT_NO_FATAL_FAILURE(start({"1280x720", "800x600"}));
    auto displays = source_->listDisplays();
    ASSERT_TRUE(displays) << displays.error();
    ASSERT_EQ(displays->size(), 2u);
    // The indexes rely on the primary display being listed first.
    const Display& first = (*displays)[0];
    const Display& second = (*displays)[1];
    EXPECT_TRUE(first.primary);
    EXPECT_EQ(first.name, "Meta-0");
    EXPECT_EQ((std::vector<int>{first.x, first.y, first.width, first.height}),
              (std::vector<int>{0, 0, 1280, 720}));
    EXPECT_FALSE(second.primary);
    EXPECT_EQ(second.name, "Meta-1");
    EXPECT_EQ((std::vector<int>{second.x, second.y, second.width, second.height}),
              (std::vector<int>{1280, 0, 800, 600}));
    // The expected width is that of the first monitor, not the 2080 units both cover side by side.
    EXPECT_EQ(config_->area().width, 1280);

    Received got;
    auto started = source_->startStream(second, {800, 600, 30}, got.onFrame(), got.onStopped());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(got.waitFor([&] { return got.frames > 0; }));
    EXPECT_EQ(got.width, 800);
    // A running stream accepts a new rate; the next test expects false when none was started.
    EXPECT_TRUE(source_->updateFps(10));
}

// A monitor the compositor does not have fails at once, with no callback.
TEST_F(GnomeDisplaySourceTest, RefusesAMonitorItDoesNotHave) {
    ASSERT_NO_FATAL_FAILURE(start({"1280x720"}));
    Received got;
    Display missing;
    missing.name = "HDMI-9";
    auto started = source_->startStream(missing, {640, 360, 30}, got.onFrame(), got.onStopped());
    ASSERT_FALSE(started);
    // The error must name the monitor asked for, so that the message is of use to its reader.
    EXPECT_NE(started.error().find("HDMI-9"), std::string::npos) << started.error();
    EXPECT_FALSE(source_->updateFps(10));
    EXPECT_EQ(got.frames + got.stops, 0);
}

// The compositor going away ends the stream through its stop callback, once.
TEST_F(GnomeDisplaySourceTest, CompositorGoneStopsTheStreamOnce) {
    ASSERT_NO_FATAL_FAILURE(start({"1280x720"}));
    auto displays = source_->listDisplays();
    ASSERT_TRUE(displays) << displays.error();
    Received got;
    ASSERT_TRUE(
        source_->startStream(displays->front(), {640, 360, 30}, got.onFrame(), got.onStopped()));
    // Waiting for a frame first makes sure the compositor is killed under a running stream, not
    // during its start.
    ASSERT_TRUE(got.waitFor([&] { return got.frames > 0; }));
    session_.killMutter();
    ASSERT_TRUE(got.waitFor([&] { return got.stops > 0; })) << "no stop callback";
    // Leaves time for a wrongly repeated stop callback to arrive before the count is compared.
    std::this_thread::sleep_for(500ms);
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.stops, 1) << got.why;
    EXPECT_FALSE(got.why.empty());
}

}  // namespace
