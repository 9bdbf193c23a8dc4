// The media of one session on a fake connection, with fake screen, sound and
// speakers and the real encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "session/MediaState.h"
#include "session/SessionMedia.h"
#include "unit/server/SessionFixture.h"
#include "unit/session/MediaTestSupport.h"

using namespace std::chrono_literals;
using VQP::Bytes;
using VQP::MsgType;

namespace {

// The environment given to the session points back into this fixture: its lambdas read screen,
// noScreen and sound, and it holds the address of mute. A session therefore has to end before the
// fixture does, which TearDown sees to.
class SessionMediaTest : public SessionFixture {
protected:
    // Fills hooks and the handler table before make() builds the session, then authenticates,
    // after which the media starts. Whatever should fail from the outset, such as a start error or
    // noScreen, is set before this call; displays and media settings are set here and overwrite
    // earlier values.
    void start(bool testPattern, size_t displays) {
        screen->setDisplays(displays);
        media.w = 160;
        media.h = 120;
        media.fps = 30;
        media.bitrate = 300000;
        media.testPattern = testPattern;
        MediaEnvironment env;
        // The source is looked up when asked for, so a test may replace screen beforehand. The
        // return type is written out because nullptr and a pointer to the fake would deduce two
        // different types.
        env.displaySource = [this]() -> std::shared_ptr<DisplaySource> {
            if (noScreen) return nullptr;
            return screen;
        };
        env.audioSource = [this] { return sound; };
        env.tasks = pool;
        env.speakerMute = &mute;
        auto table = std::make_shared<HandlerTable>();
        SessionMedia::install(hooks, *table, env);
        hooks.handlers = table;
        make();
        authenticate();
    }

    void TearDown() override {
        // Clean-up first, while the fakes and the mute are still there.
        if (session) {
            // A test may have ended the session already; closes is then above zero and the wait
            // returns at once.
            session->terminate(VQP::ByeReason::normal);
            runUntil([&] { return closes > 0; });
        }
        // The session's hooks share the pool, so it is drained rather than
        // released: no task may outlive the fakes it uses.
        pool->pool().join();
        // The joined tasks may have left work on the session's queue, which runs here while the
        // session still exists.
        run();
        session.reset();
    }

    // Turns the session's queue from the test thread while pool tasks go on elsewhere. The
    // condition is checked before the deadline, so one that already holds gives true without
    // running anything, and one that holds after the last run() still counts.
    template <class F>
    bool runUntil(F done, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            run();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Used to show that something does not happen: the queue keeps turning meanwhile, so an
    // unwanted reaction has time to appear.
    void runFor(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            run();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Returns copies in the order sent; a result kept by a test does not grow when more frames go
    // out.
    std::vector<SentFrame> of(MsgType type) const {
        std::vector<SentFrame> out;
        for (auto& f : sent())
            if (f.header.type == type) out.push_back(f);
        return out;
    }
    // Waits for the n-th DISPLAY_INFO and returns its payload.
    Bytes displayInfo(size_t n) {
        // n counts from 1. On a timeout the empty payload makes the caller's comparison fail
        // instead of indexing past the end.
        if (!runUntil([&] { return of(MsgType::displayInfo).size() >= n; })) return {};
        return of(MsgType::displayInfo)[n - 1].payload;
    }
    // Compares the flags as a whole, so a frame with a further bit set would not count.
    size_t keyframes() const {
        size_t n = 0;
        for (auto& f : of(MsgType::video)) n += f.header.flags == 0x0002;
        return n;
    }
    // The counter goes up before use: the first frame carries 11 and each later one a higher
    // number.
    void send(MsgType type, const Bytes& payload) { deliver(frame(type, payload, ++clientSeq)); }
    // Whole lines are compared, so one that merely contains the text is not counted.
    int countLogged(const std::string& line) const {
        int n = 0;
        for (const auto& l : log.messages()) n += l == line;
        return n;
    }

    // Held by the base type so that a test can put a source with other behaviour in its place
    // before start().
    std::shared_ptr<FakeDisplaySource> screen = std::make_shared<FakeDisplaySource>();
    std::shared_ptr<FakeAudioSource> sound = std::make_shared<FakeAudioSource>();
    std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(2);
    std::shared_ptr<FakeSpeakerRouting> routing = std::make_shared<FakeSpeakerRouting>();
    // Built from routing, so it must stay declared after it: members are initialised in order of
    // declaration.
    SystemAudioMute mute{routing};
    bool noScreen = false;
    uint32_t clientSeq = 10;
};

TEST_F(SessionMediaTest, ScreenModeStreamsVideoAndSoundWithTheSpeakersRoutedAway) {
    start(false, 3);
    // The payload is the number of displays followed by the index of the one shown.
    EXPECT_EQ(displayInfo(1), (Bytes{3, 0}));
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));
    auto started = screen->starts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].display.name, "D0");
    EXPECT_EQ(started[0].config.width, 160);
    EXPECT_EQ(started[0].config.fps, 30);
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->awayCalls, 1);
    EXPECT_EQ(mute.holdCount(), 1);

    {
        // The pump exists for this block alone, long enough for the encoder to give its first
        // keyframe.
        FramePump pump(screen, 160, 120, 30);
        ASSERT_TRUE(runUntil([&] { return keyframes() >= 1; }));
    }
    auto frames = sent();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].header.type != MsgType::video) continue;
        // The first VIDEO is the keyframe, right behind its VIDEO_CFG.
        EXPECT_EQ(frames[i].header.flags, 0x0002);
        // Protects the i - 1 below: i is unsigned and would wrap round at 0.
        ASSERT_GT(i, 0u);
        EXPECT_EQ(frames[i - 1].header.type, MsgType::videoCfg);
        // Only the first VIDEO is bound to these rules; later ones need be neither keyframes nor
        // preceded by a configuration.
        break;
    }

    ASSERT_TRUE(sound->emit(stereoBuffer()));
    ASSERT_TRUE(sound->emit(stereoBuffer()));
    ASSERT_TRUE(runUntil([&] { return of(MsgType::audio).size() == 2; }));
    auto configs = of(MsgType::audioCfg);
    // Two buffers went out but one configuration: an unchanged format is not announced again.
    ASSERT_EQ(configs.size(), 1u);
    // The first four bytes are 48000 in big-endian order (0x0000bb80).
    EXPECT_EQ(configs[0].payload, (Bytes{0x00, 0x00, 0xbb, 0x80, 0x02, 0x20, 0x01}));
    EXPECT_EQ(of(MsgType::audio)[0].payload.size(), 480u * 8);

    deliver(frame(MsgType::bye, {1}));
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    mute.drain();  // the routing runs on its own thread
    // Ending the session gives back its one hold, and with no hold left the speakers are routed
    // back.
    EXPECT_EQ(routing->backCalls, 1);
    EXPECT_EQ(mute.holdCount(), 0);
    // Capture and sound may stop after the close is seen, so this is waited for rather than
    // checked at once.
    EXPECT_TRUE(runUntil([&] { return !screen->streaming() && !sound->running(); }));
}

TEST_F(SessionMediaTest, DisplaySelectRestartsCaptureAndAsksForAKeyframe) {
    start(false, 2);
    EXPECT_EQ(displayInfo(1), (Bytes{2, 0}));
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));
    FramePump pump(screen, 160, 120, 30);
    ASSERT_TRUE(runUntil([&] { return keyframes() >= 1; }));
    // Taken before the switch, so that a keyframe which follows it can be told from the earlier
    // ones.
    const size_t keysBefore = keyframes();

    send(MsgType::displaySelect, {1});
    EXPECT_EQ(displayInfo(2), (Bytes{2, 1}));
    EXPECT_TRUE(logged("displaySelect → 1"));
    EXPECT_EQ(screen->starts().back().display.name, "D1");
    EXPECT_EQ(session->local<MediaState>().selectedDisplayIndex, 1);
    // The forced keyframe comes long before the 2 s cadence would give one.
    EXPECT_TRUE(runUntil([&] { return keyframes() > keysBefore; }, 1000ms));

    // An index beyond the list is clamped by the switch; extra bytes are ignored.
    send(MsgType::displaySelect, {7, 0, 0});
    EXPECT_EQ(displayInfo(3), (Bytes{2, 1}));
    // The line carries the clamped index, not the 7 that was asked for, hence the same text a
    // second time.
    EXPECT_TRUE(runUntil([&] { return countLogged("displaySelect → 1") == 2; }));

    // An empty payload changes nothing.
    send(MsgType::displaySelect, {});
    // Time for a wrong reaction to show; the count must still be the three reports from above.
    runFor(200ms);
    EXPECT_EQ(of(MsgType::displayInfo).size(), 3u);
    EXPECT_EQ(closes, 0);
}

// Unlike a capture that fails when the session starts, a failed switch never closes the session:
// each one is answered with a DISPLAY_INFO and a log line.
TEST_F(SessionMediaTest, FailedSwitchesReportTheDisplayShownAndKeepTheSession) {
    start(false, 2);
    EXPECT_EQ(displayInfo(1), (Bytes{2, 0}));
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));

    // The asked display cannot start: the primary is shown, and said so.
    screen->setStartErrorFor("D1", "display gone");
    send(MsgType::displaySelect, {1});
    // The client asked for 1 but is told 0, the display it really sees.
    EXPECT_EQ(displayInfo(2), (Bytes{2, 0}));
    EXPECT_TRUE(logged("displaySelect failed display gone \u2014 showing the primary display"));
    EXPECT_EQ(session->local<MediaState>().selectedDisplayIndex, 0);
    EXPECT_TRUE(screen->streaming());

    // Nothing can start: the report stays on the display last shown.
    screen->setStartError("no screen");
    send(MsgType::displaySelect, {1});
    EXPECT_EQ(displayInfo(3), (Bytes{2, 0}));
    EXPECT_TRUE(logged("displaySelect failed no screen"));

    // Displays that cannot be listed count as one.
    screen->setListError("no monitors");
    send(MsgType::displaySelect, {5});
    // The count drops from 2 to 1, and the index has to fit that count, so it is 0 although 5 was
    // asked for.
    EXPECT_EQ(displayInfo(4), (Bytes{1, 0}));
    EXPECT_TRUE(logged("displaySelect failed no monitors"));
    // The success line is kept for switches that reached the asked display; falling back to the
    // primary does not earn it.
    EXPECT_EQ(countLogged("displaySelect → 1"), 0);
    EXPECT_EQ(closes, 0);
}

TEST_F(SessionMediaTest, AShownDisplayThatGoesAwayFallsBackToThePrimaryOnce) {
    start(false, 2);
    EXPECT_EQ(displayInfo(1), (Bytes{2, 0}));
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));
    send(MsgType::displaySelect, {1});
    EXPECT_EQ(displayInfo(2), (Bytes{2, 1}));

    // The source itself reports the stop here, without any request from the client; the session
    // must still send a fresh DISPLAY_INFO.
    ASSERT_TRUE(screen->emitStopped("display gone: D1"));
    EXPECT_EQ(displayInfo(3), (Bytes{2, 0}));
    EXPECT_TRUE(logged("capture shows the primary display instead"));
    EXPECT_EQ(screen->starts().back().display.name, "D0");
    EXPECT_EQ(session->local<MediaState>().selectedDisplayIndex, 0);

    // Stopping again at once is not met with another restart.
    const size_t starts = screen->starts().size();
    ASSERT_TRUE(screen->emitStopped("node error"));
    // Waiting for this line first means the decision has been made before the starts are compared;
    // checking at once could pass simply because nothing had run yet.
    ASSERT_TRUE(runUntil([&] {
        return logged(
            "capture stopped again within 2 s \u2014 not restarted until the client asks "
            "(DISPLAY_SELECT)");
    }));
    EXPECT_EQ(screen->starts().size(), starts);
    EXPECT_EQ(closes, 0);
}

// The session sends its own picture here, so a display switch is reported to the client but must
// not start capture, ask for a keyframe or touch the speakers and the sound.
TEST_F(SessionMediaTest, TestPatternModeReportsWithoutTouchingCaptureOrSpeakers) {
    mute.mute();  // held by another session that streams the screen
    start(true, 1);
    EXPECT_EQ(displayInfo(1), (Bytes{1, 0}));
    send(MsgType::displaySelect, {3});
    // Clamping applies in this mode too: with one display, 3 becomes 0.
    EXPECT_EQ(displayInfo(2), (Bytes{1, 0}));
    ASSERT_TRUE(runUntil([&] { return keyframes() >= 1; }));
    const size_t keys = keyframes();
    runFor(300ms);
    EXPECT_EQ(keyframes(), keys);  // no keyframe was asked for
    // Neither the asked index nor the clamped one is logged, since no switch of capture took
    // place.
    EXPECT_FALSE(logged("displaySelect → 3"));
    EXPECT_FALSE(logged("displaySelect → 0"));
    EXPECT_TRUE(screen->starts().empty());
    EXPECT_EQ(mute.holdCount(), 1);  // only the other session's hold
    EXPECT_EQ(sound->startCalls(), 0);
    EXPECT_TRUE(of(MsgType::audioCfg).empty());
    EXPECT_EQ(of(MsgType::cursorShape).size(), 1u);

    deliver(frame(MsgType::bye, {1}));
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    // This session never muted, so its clean-up leaves the other's hold alone.
    EXPECT_EQ(mute.holdCount(), 1);
    mute.drain();  // the routing runs on its own thread
    // The one routing away comes from the hold taken at the top of the test; with that hold still
    // in place nothing is routed back.
    EXPECT_EQ(routing->awayCalls, 1);
    EXPECT_EQ(routing->backCalls, 0);
    // Gives back the hold taken at the top, once the checks on it are done.
    mute.restore();
}

TEST_F(SessionMediaTest, TestPatternModeCountsTheScreensDisplays) {
    start(true, 3);
    EXPECT_EQ(displayInfo(1), (Bytes{3, 0}));
    // The last valid index of three, so it is reported unclamped: the source is asked for its list
    // even though it is never captured.
    send(MsgType::displaySelect, {2});
    EXPECT_EQ(displayInfo(2), (Bytes{3, 2}));
}

TEST_F(SessionMediaTest, QualityChangesApplyInArrivalOrder) {
    start(false, 1);
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));
    // Both changes are sent before either is waited for, so the second arrives while the first may
    // still be under way.
    send(MsgType::quality, {0});
    send(MsgType::quality, {2});
    ASSERT_TRUE(runUntil([&] { return screen->fpsUpdates().size() == 2; }));
    EXPECT_EQ(screen->fpsUpdates(), (std::vector<int64_t>{60, 30}));

    // Each change is complete (encoder, then capture) before the next begins;
    // a queued line comes before the change it announces.
    auto lines = log.messages();
    // Gives the line's position in the log, or lines.size() when it is missing.
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto queued0 = at("quality tier=0 → 60fps 12Mbps (queued)");
    const auto queued2 = at("quality tier=2 → 30fps 2Mbps (queued)");
    const auto encoder60 = at("encoder quality updated 60fps 12000000bps");
    const auto capture60 = at("capture fps → 60");
    const auto encoder30 = at("encoder quality updated 30fps 2000000bps");
    const auto capture30 = at("capture fps → 30");
    // Makes the chain below prove that every line exists. A missing line has the position
    // lines.size(), and since each one must come before capture30, or before a line that does, it
    // could not satisfy its comparison.
    ASSERT_LT(capture30, static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(queued0, encoder60);
    EXPECT_LT(encoder60, capture60);
    EXPECT_LT(capture60, encoder30);
    EXPECT_LT(encoder30, capture30);
    EXPECT_LT(queued0, queued2);
    EXPECT_LT(queued2, encoder30);

    // Malformed and out-of-range tiers change nothing.
    send(MsgType::quality, {3});
    send(MsgType::quality, {});
    // One byte too many makes the message malformed although its first byte is a valid tier; the
    // count of the tier=0 line below stays at 1.
    send(MsgType::quality, {0, 0});
    runFor(200ms);
    EXPECT_EQ(screen->fpsUpdates().size(), 2u);
    EXPECT_EQ(countLogged("quality: invalid tier 3"), 1);
    EXPECT_EQ(countLogged("quality tier=0 → 60fps 12Mbps (queued)"), 1);
    EXPECT_EQ(closes, 0);
}

TEST_F(SessionMediaTest, CaptureFailureEndsTheSessionWithProtocolError) {
    // Set before start(), because capture begins as soon as the session is authenticated.
    screen->setStartError("permission denied");
    start(false, 1);
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    EXPECT_TRUE(
        logged("capture fail permission denied — "
               "hint: check that DISPLAY names a running X server this user may open, with the "
               "MIT-SHM (XShm) extension"));
    EXPECT_EQ(byeReason(), 3);
    EXPECT_TRUE(of(MsgType::video).empty());
    EXPECT_TRUE(of(MsgType::audio).empty());
    mute.drain();  // the routing runs on its own thread
    // The speakers are routed away although capture never runs, so the failure has to route them
    // back as well.
    EXPECT_EQ(routing->awayCalls, 1);
    EXPECT_EQ(routing->backCalls, 1);
}

TEST_F(SessionMediaTest, NoScreenAtAllFailsTheCaptureStart) {
    // The factory then yields null instead of a source. That must end like a source which fails to
    // start, with a reason of its own in the log line.
    noScreen = true;
    start(false, 1);
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    EXPECT_TRUE(
        logged("capture fail no display available — "
               "hint: check that DISPLAY names a running X server this user may open, with the "
               "MIT-SHM (XShm) extension"));
    EXPECT_EQ(byeReason(), 3);
}

TEST_F(SessionMediaTest, EncoderFailureStartsNothingElse) {
    media.w = 0;  // start() sets the rest
    screen->setDisplays(1);
    // Built by hand because start() would set the width to 160 again and the encoder would then
    // have nothing to refuse.
    MediaEnvironment env;
    env.displaySource = [this] { return screen; };
    env.tasks = pool;
    env.speakerMute = &mute;
    auto table = std::make_shared<HandlerTable>();
    SessionMedia::install(hooks, *table, env);
    hooks.handlers = table;
    make();
    authenticate();
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    bool failLogged = false;
    for (const auto& line : log.messages())
        failLogged |= line.starts_with("encoder start fail Error Domain=vq2.enc Code=1 ");
    EXPECT_TRUE(failLogged);
    EXPECT_EQ(byeReason(), 3);
    // The encoder comes first in the start order: when it fails, capture, the speakers and the
    // cursor shape are all left untouched.
    EXPECT_TRUE(screen->starts().empty());
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->awayCalls, 0);
    EXPECT_TRUE(of(MsgType::cursorShape).empty());
}

TEST_F(SessionMediaTest, ACaptureStartThatOutlivesTheSessionIsStoppedWhenItCompletes) {
    auto gated = std::make_shared<GatedDisplaySource>();
    // Must happen before start(), whose factory hands out whatever screen holds when it is asked.
    screen = gated;
    start(false, 1);
    // The start is now held at the gate, so the bye below arrives in the middle of it.
    ASSERT_TRUE(runUntil([&] { return gated->waiting(); }));
    deliver(frame(MsgType::bye, {1}));
    ASSERT_TRUE(runUntil([&] { return closes == 1; }));
    EXPECT_FALSE(gated->streaming());
    // Lets the held start complete after its session has closed. The source did start, once, so
    // someone has to stop it or capture would go on for nobody.
    gated->open();
    EXPECT_TRUE(runUntil([&] { return gated->starts().size() == 1 && gated->stopCalls() >= 1; }));
    EXPECT_FALSE(gated->streaming());
}

TEST_F(SessionMediaTest, ASecondStartLeavesTheFirstPipelineAlone) {
    start(false, 1);
    ASSERT_TRUE(runUntil([&] { return screen->streaming(); }));
    // Kept only to compare identity: a second pipeline would put another encoder in its place.
    auto* encoder = session->local<MediaState>().encoder.get();
    SessionMedia::startMedia(*session, SessionMedia::complete({}));
    // Gives the second call time to do harm before the state is compared.
    runFor(100ms);
    EXPECT_EQ(session->local<MediaState>().encoder.get(), encoder);
    EXPECT_EQ(screen->starts().size(), 1u);
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->awayCalls, 1);
    int started = 0;
    for (const auto& line : log.messages()) started += line.starts_with("encoder started ");
    EXPECT_EQ(started, 1);
}

}  // namespace
