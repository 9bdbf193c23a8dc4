/*
 * Drives a ScreenCapturer with a fake display source and a fake sound source, and checks its
 * state, its log lines and the calls that reach the fakes. The tests cover starting, stopping,
 * switching displays, rate changes and falling back to the primary display. Frames and buffers
 * emitted by the fakes reach the callbacks through the capture queue, so a test drains that queue
 * before it reads what a callback stored. The last test runs operations from several threads and
 * relies on starts and stops staying balanced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "fakes/FakeAudioSource.h"
#include "fakes/FakeDisplaySource.h"
#include "media/ScreenCapturer.h"
#include "support/StderrCapture.h"

namespace {

class ScreenCapturerTest : public ::testing::Test {
protected:
    // Shared with the capturer, so a test can change the fakes' behaviour or read their counters
    // while a capture runs, and even after the capturer is destroyed.
    std::shared_ptr<FakeDisplaySource> screen = std::make_shared<FakeDisplaySource>();
    std::shared_ptr<FakeAudioSource> sound = std::make_shared<FakeAudioSource>();

    // Uses the sources held at the time of the call, so a test that replaces them must do so
    // before calling this.
    std::unique_ptr<ScreenCapturer> make() {
        return std::make_unique<ScreenCapturer>(screen, sound);
    }
    // Waits until everything posted to the capture queue so far has run.
    static void drain(ScreenCapturer& capturer) {
        // The empty task is enough because sync returns only after it has run, behind the tasks
        // queued earlier.
        capturer.queue().sync([] {});
    }
};

TEST_F(ScreenCapturerTest, StartClampsTheIndexAndLogsTheCapturedDisplay) {
    struct Case {
        size_t displays;
        int64_t requested;
        int64_t captured;
        const char* line;
    };
    // Indexes count from zero but the log counts from one: with two displays, a request for 5 is
    // clamped to index 1 and logged as 2/2.
    const Case cases[] = {
        {2, 5, 1, "capture started display=2/2 1280x720@25 + audio 48kHz stereo"},
        {2, -3, 0, "capture started display=1/2 1280x720@25 + audio 48kHz stereo"},
        {3, 1, 1, "capture started display=2/3 1280x720@25 + audio 48kHz stereo"},
        {1, INT64_MAX, 0, "capture started display=1/1 1280x720@25 + audio 48kHz stereo"},
    };
    for (const Case& c : cases) {
        // Fresh fakes for each case keep the start list at a single entry, which the size check
        // below depends on.
        screen = std::make_shared<FakeDisplaySource>();
        sound = std::make_shared<FakeAudioSource>();
        screen->setDisplays(c.displays);
        auto capturer = make();
        StderrCapture log;
        EXPECT_TRUE(capturer->start(1280, 720, 25, c.requested));
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
        // Fatal on mismatch, since the next line indexes the first entry.
        ASSERT_EQ(screen->starts().size(), 1u);
        auto started = screen->starts()[0];
        EXPECT_EQ(started.display.name, "D" + std::to_string(c.captured));
        EXPECT_EQ(started.config.width, 1280);
        EXPECT_EQ(started.config.height, 720);
        EXPECT_EQ(started.config.fps, 25);
        EXPECT_EQ(capturer->displayIndex(), c.captured);
        EXPECT_TRUE(capturer->isRunning());
        EXPECT_TRUE(sound->running());
    }
}

TEST_F(ScreenCapturerTest, FailedStartKeepsTheRequestedValuesAndStaysIdle) {
    struct Case {
        const char* name;
        size_t displays;
        std::optional<std::string> listError;
        std::optional<std::string> startError;
        std::string expected;
    };
    const Case cases[] = {
        {"no display", 0, std::nullopt, std::nullopt, "no display"},
        {"listing fails", 2, "X server gone", std::nullopt, "X server gone"},
        {"stream refused", 2, std::nullopt, "BadAccess", "BadAccess"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screen = std::make_shared<FakeDisplaySource>();
        sound = std::make_shared<FakeAudioSource>();
        screen->setDisplays(c.displays);
        screen->setListError(c.listError);
        screen->setStartError(c.startError);
        auto capturer = make();
        StderrCapture log;
        EXPECT_EQ(capturer->start(640, 480, 15, 9).error(), c.expected);
        // Callers log the failure; the capturer itself says nothing.
        EXPECT_EQ(log.text(), "");
        EXPECT_FALSE(capturer->isRunning());
        // The clamp is not applied on failure: 9 is kept even where two displays are listed.
        EXPECT_EQ(capturer->displayIndex(), 9);
        EXPECT_EQ(capturer->width(), 640);
        EXPECT_EQ(capturer->height(), 480);
        EXPECT_EQ(capturer->fps(), 15);
        // Sound is started only once the display stream is up, so none of these failures leaves a
        // sound stream to undo.
        EXPECT_EQ(sound->startCalls(), 0);
        // After a failed start there is nothing running, so stop must not reach the display
        // source.
        capturer->stop();
        EXPECT_EQ(screen->stopCalls(), 0);
    }
}

TEST_F(ScreenCapturerTest, RatesAndSizesOutsideTheirRangeAreRefused) {
    screen->setDisplays(1);
    // 2147483648, the first value an int32 cannot hold. The 64-bit parameters carry it unchanged
    // to the range check, which quotes it in the error.
    const int64_t big = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    struct Case {
        int64_t w, h, fps;
        std::string error;
    };
    const Case cases[] = {
        {1920, 1080, 0, "frame rate out of range: 0"},
        {1920, 1080, -30, "frame rate out of range: -30"},
        {1920, 1080, big, "frame rate out of range: 2147483648"},
        {0, 1080, 30, "size out of range: 0x1080"},
        {1920, big, 30, "size out of range: 1920x2147483648"},
    };
    // One capturer serves all the cases, so the successful start at the end also shows that
    // earlier refusals leave it usable.
    auto capturer = make();
    for (const Case& c : cases) {
        EXPECT_EQ(capturer->start(c.w, c.h, c.fps, 0).error(), c.error);
        // A refused rate is still remembered as the requested one, even when it is zero or
        // negative.
        EXPECT_EQ(capturer->fps(), c.fps);
    }
    EXPECT_TRUE(screen->starts().empty());
    // The upper bound is inclusive: the largest int32 is an accepted rate.
    EXPECT_TRUE(capturer->start(1920, 1080, std::numeric_limits<int32_t>::max(), 0));
}

TEST_F(ScreenCapturerTest, WithoutSoundTheCaptureRunsVideoOnlyAfterOneLine) {
    screen->setDisplays(1);
    sound->setStartError("no sound server");
    auto capturer = make();
    StderrCapture log;
    ASSERT_TRUE(capturer->start(1920, 1080, 30, 0));
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"capture audio unavailable: no sound server",
                                        "capture started display=1/1 1920x1080@30 video only"}));
    EXPECT_TRUE(capturer->isRunning());
    EXPECT_FALSE(capturer->hasAudio());
    capturer->stop();
    // The sound source never came up, so stop leaves it alone and ends only the display stream.
    EXPECT_EQ(sound->stopCalls(), 0);
    EXPECT_EQ(screen->stopCalls(), 1);

    // A null sound source is a valid way to ask for video only; unlike a failing source, it
    // produces no "unavailable" line.
    ScreenCapturer silent(screen, nullptr);
    StderrCapture log2;
    ASSERT_TRUE(silent.start(1920, 1080, 30, 0));
    EXPECT_EQ(log2.messages(),
              std::vector<std::string>{"capture started display=1/1 1920x1080@30 video only"});
}

TEST_F(ScreenCapturerTest, StopEndsBothSourcesOnceAndAllowsARestart) {
    screen->setDisplays(1);
    auto capturer = make();
    capturer->stop();  // idle: nothing to stop
    EXPECT_EQ(screen->stopCalls(), 0);

    ASSERT_TRUE(capturer->start(1920, 1080, 30, 0));
    capturer->stop();
    // The second stop finds the capture idle, which is why both counters below stay at 1.
    capturer->stop();
    EXPECT_EQ(screen->stopCalls(), 1);
    EXPECT_EQ(sound->stopCalls(), 1);
    EXPECT_FALSE(screen->streaming());
    EXPECT_FALSE(sound->running());
    EXPECT_FALSE(capturer->isRunning());

    ASSERT_TRUE(capturer->start(1920, 1080, 30, 0));
    EXPECT_TRUE(screen->streaming());
    EXPECT_TRUE(sound->running());
    capturer.reset();  // a released capturer stops its sources
    EXPECT_FALSE(screen->streaming());
    EXPECT_FALSE(sound->running());
}

TEST_F(ScreenCapturerTest, ASecondStartReplacesTheRunningCapture) {
    screen->setDisplays(2);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(1280, 720, 24, 0));
    ASSERT_TRUE(capturer->start(1280, 720, 24, 1));
    // The running capture is ended before the new one begins, so two starts come with one stop on
    // each source.
    EXPECT_EQ(screen->stopCalls(), 1);
    EXPECT_EQ(sound->stopCalls(), 1);
    EXPECT_EQ(sound->startCalls(), 2);
    EXPECT_TRUE(sound->running());
    EXPECT_EQ(capturer->displayIndex(), 1);
}

TEST_F(ScreenCapturerTest, SwitchDisplayRestartsOnTheClampedTarget) {
    screen->setDisplays(2);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(1280, 720, 24, 0));
    // Created after the first start, so only the lines of the switch are compared.
    StderrCapture log;
    auto switched = capturer->switchDisplay(7);
    ASSERT_TRUE(switched) << switched.error();
    // The result is the index really shown, not the one asked for: 7 is clamped to 1, the last of
    // two displays.
    EXPECT_EQ(*switched, 1);
    EXPECT_EQ(capturer->displayIndex(), 1);
    EXPECT_EQ(screen->stopCalls(), 1);
    ASSERT_EQ(screen->starts().size(), 2u);
    EXPECT_EQ(screen->starts()[1].display.name, "D1");
    // Size and rate are carried over from the original start, as a switch names only the display.
    EXPECT_EQ(screen->starts()[1].config.fps, 24);
    EXPECT_EQ(log.messages(), std::vector<std::string>{
                                  "capture started display=2/2 1280x720@24 + audio 48kHz stereo"});
}

TEST_F(ScreenCapturerTest, SwitchDisplayWithoutDisplaysOrListLeavesTheCaptureAlone) {
    screen->setDisplays(2);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(1280, 720, 24, 1));

    screen->setDisplays(0);
    auto none = capturer->switchDisplay(0);
    ASSERT_TRUE(none) << none.error();
    // With an empty list the switch succeeds without doing anything and returns the current index
    // 1, not the requested 0.
    EXPECT_EQ(*none, 1);

    screen->setListError("connection lost");
    EXPECT_EQ(capturer->switchDisplay(0).error(), "connection lost");
    EXPECT_EQ(capturer->displayIndex(), 1);

    // The display list is fetched before the running stream is touched; stopping first would lose
    // the capture when the listing fails.
    EXPECT_EQ(screen->stopCalls(), 0);
    EXPECT_TRUE(capturer->isRunning());
    EXPECT_TRUE(screen->streaming());
}

TEST_F(ScreenCapturerTest, ASwitchThatCannotStartShowsThePrimaryInstead) {
    screen->setDisplays(3);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(1280, 720, 24, 1));
    // Only D2 refuses to start. The request for 9 below is clamped to index 2, hits this refusal
    // and then moves on to D0.
    screen->setStartErrorFor("D2", "BadMatch");
    {
        StderrCapture log;
        auto switched = capturer->switchDisplay(9);
        ASSERT_TRUE(switched) << switched.error();
        EXPECT_EQ(*switched, 0);
        // Only the first line is compared, since the successful start on the primary display may
        // log after it.
        EXPECT_EQ(log.messages().front(),
                  "displaySelect failed BadMatch \u2014 showing the primary display");
    }
    EXPECT_TRUE(capturer->isRunning());
    EXPECT_EQ(capturer->displayIndex(), 0);
    EXPECT_EQ(capturer->shown()->display.name, "D0");
    const auto starts = screen->starts();
    // The fake lists refused attempts too: the original D1, the failed D2 and then D0.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1].display.name, "D2");
    EXPECT_EQ(starts[2].display.name, "D0");

    // With the primary failing too, the switch fails and nothing runs.
    screen->setStartError("BadMatch");
    // The old capture is already stopped when the new start is tried, so if the primary display
    // fails as well there is nothing to return to and the capturer ends up idle.
    EXPECT_EQ(capturer->switchDisplay(2).error(), "BadMatch");
    EXPECT_FALSE(capturer->isRunning());
    EXPECT_FALSE(sound->running());
}

TEST_F(ScreenCapturerTest, ShownFollowsStartsFramesAndStop) {
    screen->setDisplays(2);
    auto capturer = make();
    // Taken before the first start: the reader looks up the current state on each call, so it is
    // empty now, filled after start and empty again after stop.
    const auto reader = capturer->shownReader();
    EXPECT_FALSE(reader());
    ASSERT_TRUE(capturer->start(1280, 720, 30, 1));
    auto shown = reader();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->display.name, "D1");
    EXPECT_EQ(shown->width, 1280);
    EXPECT_EQ(shown->height, 720);
    // A frame that says the display moved and shrank moves the view with it.
    auto moved = std::make_shared<VideoFrame>(*FakeDisplaySource::solidFrame(1280, 720, 1));
    // Position and size of the display as reported by the frame itself. The test alters a copy of
    // the fake's frame, not the frame it was given.
    moved->shown = {100, 50, 1024, 768};
    ASSERT_TRUE(screen->emitFrame(moved));
    // The view is updated while the frame is handled on the capture queue, so reading it without
    // draining could still give the old area.
    drain(*capturer);
    shown = capturer->shown();
    EXPECT_EQ((std::vector<int32_t>{shown->display.x, shown->display.y, shown->display.width,
                                    shown->display.height}),
              (std::vector<int32_t>{100, 50, 1024, 768}));
    capturer->stop();
    EXPECT_FALSE(reader());
}

TEST_F(ScreenCapturerTest, AStreamThatStopsOnItsOwnIsReportedAndFallsBack) {
    screen->setDisplays(2);
    auto capturer = make();
    std::vector<std::string> stops;
    // Runs on the capture queue and writes to a local vector, so the vector is read only after the
    // drain below.
    capturer->onStreamStopped = [&](const std::string& why) { stops.push_back(why); };
    ASSERT_TRUE(capturer->start(1280, 720, 30, 1));
    ASSERT_TRUE(screen->emitStopped("display gone: D1"));
    drain(*capturer);
    EXPECT_EQ(stops, std::vector<std::string>{"display gone: D1"});
    // Restarts on display 0 with the size of the earlier start and returns the index now shown.
    auto back = capturer->fallBack();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, 0);
    EXPECT_EQ(screen->starts().back().display.name, "D0");
    EXPECT_EQ(screen->starts().back().config.width, 1280);
    EXPECT_TRUE(capturer->isRunning());
    screen->setStartError("gone");
    EXPECT_FALSE(capturer->fallBack());
    // A fallback that fails leaves the capturer idle, even though it was running before the call.
    EXPECT_FALSE(capturer->isRunning());
}

TEST_F(ScreenCapturerTest, UpdateFpsActsOnlyOnARunningCapture) {
    screen->setDisplays(1);
    auto capturer = make();
    {
        StderrCapture log;
        capturer->updateFps(60);
        EXPECT_EQ(log.text(), "");
    }
    // 30 is the value before any start; the 60 sent to the idle capturer was dropped, not saved
    // for later.
    EXPECT_EQ(capturer->fps(), 30);

    ASSERT_TRUE(capturer->start(1920, 1080, 30, 0));
    {
        StderrCapture log;
        capturer->updateFps(60);
        // From here the source refuses rate changes, so 15 is passed on and fails there, while 0
        // is turned down before it reaches the source.
        screen->setFpsError("stream gone");
        capturer->updateFps(15);
        capturer->updateFps(0);
        EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                      "capture fps → 60",
                                      "capture updateConfiguration failed: stream gone",
                                      "capture updateConfiguration failed: frame rate out of "
                                      "range: 0",
                                  }));
    }
    // A rejected change by the source keeps the new value; an unusable rate is never taken.
    EXPECT_EQ(capturer->fps(), 15);
    // The missing 0 shows that the range check comes before the call to the source.
    EXPECT_EQ(screen->fpsUpdates(), (std::vector<int64_t>{60, 15}));

    capturer->stop();
    capturer->updateFps(5);
    EXPECT_EQ(capturer->fps(), 15);
    EXPECT_EQ(screen->fpsUpdates().size(), 2u);
}

TEST_F(ScreenCapturerTest, DisplayCountIsAtLeastOne) {
    struct Case {
        size_t displays;
        bool listFails;
        int64_t count;
    };
    // A failed listing counts as one display even though the fake holds two, and so does an empty
    // list.
    for (Case c : {Case{0, false, 1}, Case{2, true, 1}, Case{3, false, 3}, Case{1, false, 1}}) {
        screen->setDisplays(c.displays);
        screen->setListError(c.listFails ? std::optional<std::string>("no X") : std::nullopt);
        EXPECT_EQ(ScreenCapturer::displayCount(*screen), c.count);
        EXPECT_EQ(make()->displayCount(), c.count);
    }
}

TEST_F(ScreenCapturerTest, SamplesReachTheirCallbacksOnTheCaptureQueueInOrder) {
    screen->setDisplays(1);
    auto capturer = make();
    std::vector<int64_t> seen;  // video pts, audio as negative pts
    // Atomic because the callbacks set it from the capture queue. The plain vector needs no lock,
    // as it is written only there and read after the drain.
    std::atomic<bool> offQueue{false};
    capturer->onSample = [&](VideoFramePtr frame) {
        if (!capturer->queue().isCurrent()) offQueue = true;
        seen.push_back(frame->ptsValue);
    };
    capturer->onAudioSample = [&](AudioBufferPtr buffer) {
        if (!capturer->queue().isCurrent()) offQueue = true;
        // The sign tells the two kinds apart in a single list, so the order between video and
        // audio can be compared as well.
        seen.push_back(-buffer->ptsValue);
    };
    ASSERT_TRUE(capturer->start(64, 48, 30, 0));

    auto audio = [](int64_t pts) {
        auto b = std::make_shared<AudioBuffer>();
        b->ptsValue = pts;
        return b;
    };
    // Has a size and a time stamp but no pixels, so it must not reach the callback; 99 would show
    // up in the list if it did.
    auto noPicture = std::make_shared<VideoFrame>();
    noPicture->width = 64;
    noPicture->height = 48;
    noPicture->ptsValue = 99;

    EXPECT_TRUE(screen->emitFrame(FakeDisplaySource::solidFrame(64, 48, 1)));
    EXPECT_TRUE(sound->emit(audio(2)));
    // True here means only that the fake had a receiver. Null samples and the frame without a
    // picture are dropped later, inside the capturer.
    EXPECT_TRUE(screen->emitFrame(nullptr));
    EXPECT_TRUE(screen->emitFrame(noPicture));
    EXPECT_TRUE(sound->emit(nullptr));
    EXPECT_TRUE(screen->emitFrame(FakeDisplaySource::solidFrame(64, 48, 3)));
    EXPECT_TRUE(sound->emit(audio(4)));
    drain(*capturer);
    // Video 1, audio 2, video 3 and audio 4 keep the order in which they were emitted, although
    // they come from two sources.
    EXPECT_EQ(seen, (std::vector<int64_t>{1, -2, 3, -4}));
    EXPECT_FALSE(offQueue);
}

TEST_F(ScreenCapturerTest, FramesArePassedOnUntouched) {
    screen->setDisplays(1);
    auto capturer = make();
    VideoFramePtr received;
    capturer->onSample = [&](VideoFramePtr frame) { received = frame; };
    ASSERT_TRUE(capturer->start(64, 48, 30, 0));
    auto sent = FakeDisplaySource::solidFrame(64, 48, 123456);
    screen->emitFrame(sent);
    drain(*capturer);
    EXPECT_EQ(received, sent);  // the same shared frame, no copy
}

TEST_F(ScreenCapturerTest, AStreamStoppedByTheSourceIsOnlyLogged) {
    screen->setDisplays(1);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(1920, 1080, 30, 0));
    {
        StderrCapture log;
        EXPECT_TRUE(screen->emitStopped("display gone"));
        // Read without a drain, so the line has to be written before emitStopped returns.
        EXPECT_EQ(log.messages(), std::vector<std::string>{"capture stopped error=display gone"});
    }
    // The capturer does not stop itself when the stream ends. It counts as running until its owner
    // calls stop, which still reaches the source once.
    EXPECT_TRUE(capturer->isRunning());
    EXPECT_TRUE(sound->running());
    capturer->stop();
    EXPECT_EQ(screen->stopCalls(), 1);
}

TEST_F(ScreenCapturerTest, SamplesAfterTheCapturerIsGoneAreDropped) {
    screen->setDisplays(1);
    auto capturer = make();
    std::atomic<int> delivered{0};
    capturer->onSample = [&](VideoFramePtr) { ++delivered; };
    ASSERT_TRUE(capturer->start(64, 48, 30, 0));
    capturer.reset();
    // False shows that the destroyed capturer is no longer registered with the source, which the
    // test still holds.
    EXPECT_FALSE(screen->emitFrame(FakeDisplaySource::solidFrame(64, 48, 1)));
    EXPECT_EQ(delivered, 0);
}

TEST_F(ScreenCapturerTest, OverlappingOperationsTakeTurns) {
    screen->setDisplays(3);
    auto capturer = make();
    ASSERT_TRUE(capturer->start(320, 240, 30, 0));
    std::vector<std::thread> threads;
    StderrCapture log;  // keep the test output quiet
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is shared by
        // reference and outlives them through the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Threads 1 and 3 switch displays while 0 and 2 change the rate. The index i % 4
                // reaches 3, one past the last display, so clamping is exercised too.
                if (t % 2)
                    (void)capturer->switchDisplay(i % 4);  // only the turn-taking counts here
                else
                    capturer->updateFps(10 + i);
                (void)capturer->displayCount();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(capturer->isRunning());
    EXPECT_TRUE(screen->streaming());
    // The first start has no stop before it and every restart pairs one stop with one start, so
    // starts lead by exactly one. Two switches running into each other would upset this balance,
    // and the same holds for sound.
    EXPECT_EQ(screen->starts().size(), 1u + static_cast<size_t>(screen->stopCalls()));
    EXPECT_EQ(sound->startCalls(), sound->stopCalls() + 1);
}

}  // namespace
