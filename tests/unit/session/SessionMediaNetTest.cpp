// A real VQPServer on 127.0.0.1 with the session media installed, driven over
// TLS by the client library: what a client sees after AUTH_OK and when it asks
// for keyframes, quality tiers and displays.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "client/Connection.h"
#include "client/Handshake.h"
#include "client/Session.h"
#include "server/Server.h"
#include "session/SessionMedia.h"
#include "support/StderrCapture.h"
#include "support/TempHome.h"
#include "unit/session/MediaTestSupport.h"

using namespace std::chrono_literals;
using VQClient::Frame;
using VQP::Bytes;
using VQP::MsgType;

namespace {

// Runs whole sessions over TLS and checks what the client receives, what the server logs and what
// the fakes record. A test sets screen and sound if it wants capture, calls startServer and then
// authed(), and reads frames with the Client helpers. Work goes on in other threads meanwhile, so
// tests poll or drain before they look at the fakes. TearDown stops the server before the pool.
// The TempHome is registered during static initialisation, before the tests run; googletest owns
// it, and the pointer itself isn't used.
[[maybe_unused]] auto* const kHome =
    ::testing::AddGlobalTestEnvironment(new TempHome("vq-media-net"));

// Connects in the constructor and leaves conn_ empty on failure, so check ok() before conn(),
// send() or a read: they dereference conn_ without a test of their own.
class Client {
public:
    explicit Client(uint16_t port) {
        VQClient::TLSStream::Options options;
        options.host = "127.0.0.1";
        options.port = port;
        options.timeout = 5000ms;
        auto stream = VQClient::TLSStream::connect(options);
        // EXPECT and not ASSERT: a fatal assertion returns from its function, which googletest
        // doesn't support in a constructor.
        EXPECT_TRUE(stream) << (stream ? "" : stream.error());
        if (stream) conn_.emplace(std::move(*stream), nullptr);
    }
    bool ok() const { return conn_.has_value(); }
    VQClient::Connection& conn() { return *conn_; }

    bool send(MsgType type, const Bytes& payload = {}) { return conn_->send(type, payload).ok(); }

    // The next frame; nothing on time-out or when the stream ended or broke.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 5000ms) {
        Frame frame;
        auto status = conn_->receive(frame, VQClient::Clock::now() + timeout);
        // A time-out, an end of stream and an error all give an empty result, so a caller can't
        // tell them apart.
        if (!status || *status != VQClient::Connection::Status::frame) return std::nullopt;
        return frame;
    }
    // The next frame of `type`, keeping every frame read on the way.
    std::optional<Frame> until(MsgType type, std::chrono::milliseconds timeout = 5000ms) {
        // The deadline covers the whole search: each read gets the time that is left, so a steady
        // run of other frames can't stretch it.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!f) return std::nullopt;
            seen.push_back(*f);
            if (f->header.type == type) return f;
        }
        return std::nullopt;
    }
    // Every frame arriving within `time`.
    std::vector<Frame> collect(std::chrono::milliseconds time) {
        // Goes on for the full time unless the stream ends or breaks, and then returns what came
        // before. These frames aren't added to seen.
        std::vector<Frame> out;
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            Frame frame;
            auto s = conn_->receive(frame, end);
            if (!s || *s != VQClient::Connection::Status::frame) break;
            out.push_back(frame);
        }
        return out;
    }

    // Filled by until() alone, the frame it returns included; what a test reads with next() or
    // collect() is missing here.
    std::vector<Frame> seen;

private:
    std::optional<VQClient::Connection> conn_;
};

size_t keyframesIn(const std::vector<Frame>& frames) {
    size_t n = 0;
    // Adds 1 for a video frame whose flags are exactly 0x0002, the mark sendVideo puts on
    // keyframes.
    for (const auto& f : frames) n += f.header.type == MsgType::video && f.header.flags == 0x0002;
    return n;
}

// Every keyframe is directly preceded by its VIDEO_CFG.
bool keyframesHaveConfigs(const std::vector<Frame>& frames) {
    // Needs an unfiltered run of frames, as the config is looked for at i - 1, and a keyframe at
    // the very start counts as a failure. A list without keyframes gives true, so tests also check
    // that there is one.
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].header.type != MsgType::video || frames[i].header.flags != 0x0002) continue;
        if (i == 0 || frames[i - 1].header.type != MsgType::videoCfg ||
            frames[i - 1].header.seq + 1 != frames[i].header.seq)
            return false;
    }
    return true;
}

double meanDeltaFrameSize(const std::vector<Frame>& frames) {
    double total = 0;
    size_t n = 0;
    for (const auto& f : frames) {
        if (f.header.type != MsgType::video || f.header.flags != 0) continue;
        total += static_cast<double>(f.payload.size());
        ++n;
    }
    return n ? total / static_cast<double>(n) : 0;
}

class SessionMediaNetTest : public ::testing::Test {
protected:
    SessionMediaNetTest() : psk(32) {
        for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0x21 + 3 * i);
    }

    void startServer(bool testPattern, int64_t w, int64_t h, int64_t fps, int64_t bitrate) {
        MediaEnvironment env;
        // Captures this, so screen is read when the media ask for it and not now; the fixture must
        // outlive the server's use of both lambdas.
        env.displaySource = [this]() -> std::shared_ptr<DisplaySource> { return screen; };
        env.audioSource = [this] { return sound; };
        env.tasks = pool;
        env.speakerMute = &mute;
        SessionHooks hooks;
        auto table = std::make_shared<HandlerTable>();
        SessionMedia::install(hooks, *table, env);
        hooks.handlers = table;
        ServerTuning tuning;
        tuning.bindAddress = "127.0.0.1";
        ServerSettings settings;
        // Port 0 lets the system pick a free port, so test runs don't collide; the real number is
        // read back after start().
        settings.port = 0;
        settings.psk = psk;
        settings.media = {w, h, fps, bitrate, testPattern};
        settings.tuning = tuning;
        server = VQPServer::create(std::move(settings));
        server->setSessionHooks(hooks);
        auto started = server->start();
        ASSERT_TRUE(started) << started.error();
        port = server->port();
    }

    std::unique_ptr<Client> authed() {
        auto c = std::make_unique<Client>(port);
        if (!c->ok()) return nullptr;
        auto outcome = VQClient::authenticate(c->conn(), psk, VQClient::Clock::now() + 5s);
        EXPECT_EQ(outcome.exitCode, 0) << outcome.message;
        // Null on a failed connection or handshake; tests stop there with ASSERT_TRUE(c).
        return outcome.exitCode == 0 ? std::move(c) : nullptr;
    }

    void TearDown() override {
        // The order matters: sessions end first, then the server goes, then join() waits for tasks
        // still in the pool. Those may use the fixture's screen, sound and mute, which are
        // destroyed only after TearDown.
        if (server) server->shutdown(1000ms);
        server.reset();
        pool->pool().join();
    }

    int countLogged(const std::string& line) const {
        auto lines = log.messages();
        return static_cast<int>(std::count(lines.begin(), lines.end(), line));
    }
    int countStarting(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : log.messages()) n += line.starts_with(prefix);
        return n;
    }

    // Declared first and so destroyed last, after the members whose threads may still log.
    StderrCapture log;
    VQP::Bytes psk;
    std::shared_ptr<FakeDisplaySource> screen;  // null: no screen
    std::shared_ptr<FakeAudioSource> sound;
    std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>(2);
    std::shared_ptr<FakeSpeakerRouting> routing = std::make_shared<FakeSpeakerRouting>();
    // Must come after routing, from which it is built.
    SystemAudioMute mute{routing};
    std::shared_ptr<VQPServer> server;
    uint16_t port = 0;
};

TEST_F(SessionMediaNetTest, FirstFramesAfterAuthInTestPatternMode) {
    startServer(true, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    // AUTH_OK was seq 2; the media start sends the arrow at once.
    auto first = c->next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.type, MsgType::cursorShape);
    EXPECT_EQ(first->header.seq, 3u);
    EXPECT_EQ(first->payload, (Bytes{0}));

    ASSERT_TRUE(c->until(MsgType::video));
    std::optional<Bytes> info;
    std::vector<Frame> video;
    // The first cursorShape was read with next() and isn't in seen, so one found here would be a
    // second.
    for (const auto& f : c->seen) {
        if (f.header.type == MsgType::displayInfo) info = f.payload;
        if (f.header.type == MsgType::videoCfg || f.header.type == MsgType::video)
            video.push_back(f);
        EXPECT_NE(f.header.type, MsgType::audioCfg);
        EXPECT_NE(f.header.type, MsgType::cursorShape);  // nothing changes under the pointer
    }
    EXPECT_EQ(info, (Bytes{1, 0}));
    // until() stopped at the first video frame, so there can be just one config and one video
    // here.
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].header.type, MsgType::videoCfg);
    EXPECT_EQ(video[0].payload[0], 0x01);
    EXPECT_EQ(VQP::u16BE(video[0].payload, 1) + 3u, video[0].payload.size());
    EXPECT_EQ(video[1].header.flags, 0x0002);
    EXPECT_EQ(video[1].header.seq, video[0].header.seq + 1);
    EXPECT_EQ(video[1].payload[8], 1);
    EXPECT_EQ(countLogged("test-pattern source started 320x240@30"), 1);
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->awayCalls, 0);
}

TEST_F(SessionMediaNetTest, QualityZeroForcesAKeyframeAndRaisesTheBitRate) {
    startServer(true, 640, 360, 30, 200000);
    auto c = authed();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->until(MsgType::video));
    auto before = c->collect(1500ms);
    ASSERT_TRUE(c->send(MsgType::quality, {0}));
    auto after = c->collect(2000ms);

    // The forced keyframe comes within a few frames, with its VIDEO_CFG.
    size_t firstKey = after.size();
    for (size_t i = 0; i < after.size(); ++i)
        if (after[i].header.type == MsgType::video && after[i].header.flags == 0x0002) {
            firstKey = i;
            break;
        }
    ASSERT_LT(firstKey, after.size());
    size_t videoBefore = 0;
    // Frames already encoded or on their way when the request arrives may still come first, so up
    // to three are let through.
    for (size_t i = 0; i < firstKey; ++i) videoBefore += after[i].header.type == MsgType::video;
    EXPECT_LE(videoBefore, 3u);
    EXPECT_TRUE(keyframesHaveConfigs(after));

    const double sizeBefore = meanDeltaFrameSize(before);
    // Starts at the forced keyframe, so frames from before the change don't pull the mean down.
    const double sizeAfter =
        meanDeltaFrameSize(std::vector<Frame>(after.begin() + firstKey, after.end()));
    // 200 kbit/s at 30 fps is about 830 bytes a frame; 12 Mbit/s allows far more.
    EXPECT_GT(sizeAfter, 3 * sizeBefore) << sizeBefore << " → " << sizeAfter;
    EXPECT_EQ(countLogged("quality tier=0 → 60fps 12Mbps (queued)"), 1);
    EXPECT_EQ(countLogged("encoder quality updated 60fps 12000000bps"), 1);
}

TEST_F(SessionMediaNetTest, KeyframeRequestsGiveExactlyOneKeyframe) {
    // At 10 fps the cadence gives a keyframe every 2 s.
    startServer(true, 320, 240, 10, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->until(MsgType::video));
    // Half a second here and the 1 s window below stay within the 2 s cadence counted from the
    // first keyframe, so a keyframe in the window can come from the requests alone.
    auto quiet = c->collect(500ms);
    EXPECT_EQ(keyframesIn(quiet), 0u);
    // Two requests before the next frame, one with a payload (ignored).
    ASSERT_TRUE(c->send(MsgType::reqKeyframe));
    ASSERT_TRUE(c->send(MsgType::reqKeyframe, Bytes(100, 0xee)));
    auto window = c->collect(1000ms);
    EXPECT_EQ(keyframesIn(window), 1u);
    EXPECT_TRUE(keyframesHaveConfigs(window));
}

TEST_F(SessionMediaNetTest, MalformedControlPayloadsAreIgnoredAndTheStreamGoesOn) {
    startServer(true, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    // Reads past the DISPLAY_INFO sent at the start, so that the one in infos can only be the
    // answer to DISPLAY_SELECT.
    ASSERT_TRUE(c->until(MsgType::displayInfo));
    // Zero and two bytes fail the one-byte rule of tierByte(); 3 and 0xff have the right length
    // but no row in the tier table, and so are logged as invalid.
    ASSERT_TRUE(c->send(MsgType::quality, {}));
    ASSERT_TRUE(c->send(MsgType::quality, {0, 0}));
    ASSERT_TRUE(c->send(MsgType::quality, {3}));
    ASSERT_TRUE(c->send(MsgType::quality, {0xff}));
    ASSERT_TRUE(c->send(MsgType::displaySelect, {}));
    // Index 4 is cut to the last display, 0 of 1; the two bytes after it are ignored.
    ASSERT_TRUE(c->send(MsgType::displaySelect, {4, 9, 9}));
    ASSERT_TRUE(c->send(MsgType::ping, {7, 7}));
    auto frames = c->collect(800ms);

    std::vector<Bytes> infos;
    bool pong = false;
    size_t video = 0;
    for (const auto& f : frames) {
        video += f.header.type == MsgType::video;
        if (f.header.type == MsgType::displayInfo) infos.push_back(f.payload);
        pong |= f.header.type == MsgType::pong && f.payload == Bytes{7, 7};
        EXPECT_NE(f.header.type, MsgType::bye);
    }
    // Only the non-empty DISPLAY_SELECT is answered, with its index clamped.
    EXPECT_EQ(infos, (std::vector<Bytes>{{1, 0}}));
    EXPECT_TRUE(pong);
    EXPECT_GT(video, 10u);
    EXPECT_EQ(countLogged("quality: invalid tier 3"), 1);
    EXPECT_EQ(countLogged("quality: invalid tier 255"), 1);
    EXPECT_EQ(countStarting("quality tier="), 0);
    EXPECT_EQ(countStarting("encoder quality updated"), 0);
}

TEST_F(SessionMediaNetTest, KeyframeRequestBeforeAuthenticationEndsTheConnection) {
    startServer(true, 320, 240, 30, 300000);
    // Built directly and not through authed(), so TLS is up but no HELLO or AUTH was sent.
    Client c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(MsgType::reqKeyframe));
    auto bye = c.next();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->header.type, MsgType::bye);
    EXPECT_EQ(bye->payload, (Bytes{3}));
    EXPECT_EQ(countLogged("unexpected type reqKeyframe authed=false"), 1);
}

TEST_F(SessionMediaNetTest, ScreenCaptureThatCannotStartEndsTheSession) {
    screen = std::make_shared<FakeDisplaySource>();
    screen->setDisplays(1);
    // Authentication still succeeds, as capture starts only after it; the failure reaches the
    // client as a BYE.
    screen->setStartError("permission denied");
    startServer(false, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    auto bye = c->until(MsgType::bye);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->payload, (Bytes{3}));
    for (const auto& f : c->seen) {
        EXPECT_NE(f.header.type, MsgType::video);
        EXPECT_NE(f.header.type, MsgType::audio);
    }
    EXPECT_EQ(countLogged("capture fail permission denied — "
                          "hint: check that DISPLAY names a running X server this user may open, "
                          "with the MIT-SHM (XShm) extension"),
              1);
    // The hold is given up on another thread, perhaps after the BYE has arrived, so wait up to 200
    // × 10 ms = 2 s.
    for (int i = 0; i < 200 && mute.holdCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mute.holdCount(), 0);
}

TEST_F(SessionMediaNetTest, ScreenModeStreamsPictureAndSoundWhileTheSpeakersAreAway) {
    screen = std::make_shared<FakeDisplaySource>();
    screen->setDisplays(2);
    sound = std::make_shared<FakeAudioSource>();
    startServer(false, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    auto info = c->until(MsgType::displayInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->payload, (Bytes{2, 0}));
    for (int i = 0; i < 300 && !sound->running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(sound->running());
    EXPECT_EQ(mute.holdCount(), 1);
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->awayCalls, 1);

    {
        // The inner scope ends the pump, whose destructor joins its thread, before the BYE below.
        FramePump pump(screen, 320, 240, 30);
        std::atomic<bool> stop{false};
        std::thread audio([&] {
            while (!stop) {
                sound->emit(stereoBuffer());
                std::this_thread::sleep_for(10ms);
            }
        });
        auto frames = c->collect(1000ms);
        stop = true;
        audio.join();
        // Joins both lists in arrival order with nothing dropped, so a config just before the
        // border still counts for a keyframe after it.
        c->seen.insert(c->seen.end(), frames.begin(), frames.end());
    }
    size_t audioConfigs = 0, audioBuffers = 0;
    for (const auto& f : c->seen) {
        if (f.header.type == MsgType::audioCfg) {
            ++audioConfigs;
            EXPECT_EQ(audioBuffers, 0u);  // announced before the first samples
            // 0x0000bb80 is 48000 Hz, then come 2 channels, 0x20 = 32 bits per sample and a final
            // 0x01.
            EXPECT_EQ(f.payload, (Bytes{0x00, 0x00, 0xbb, 0x80, 0x02, 0x20, 0x01}));
        }
        if (f.header.type == MsgType::audio) {
            ++audioBuffers;
            // 480 sample frames of 2 channels at 4 bytes each: 3840 bytes, the size of one
            // stereoBuffer().
            EXPECT_EQ(f.payload.size(), 480u * 8);
        }
    }
    EXPECT_EQ(audioConfigs, 1u);
    EXPECT_GT(audioBuffers, 20u);
    EXPECT_GE(keyframesIn(c->seen), 1u);
    EXPECT_TRUE(keyframesHaveConfigs(c->seen));

    ASSERT_TRUE(c->send(MsgType::bye, {1}));
    auto bye = c->until(MsgType::bye);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->payload, (Bytes{1}));
    // The reply to BYE can arrive before the clean-up is done, so both the speaker hold and the
    // stream get up to 3 s to end.
    for (int i = 0; i < 300 && (mute.holdCount() != 0 || screen->streaming()); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(mute.holdCount(), 0);
    mute.drain();  // the routing runs on its own thread
    EXPECT_EQ(routing->backCalls, 1);
    EXPECT_FALSE(screen->streaming());
    EXPECT_FALSE(sound->running());
}

TEST_F(SessionMediaNetTest, AStillScreenSendsNothingButTheKeyframesAskedFor) {
    screen = std::make_shared<FakeDisplaySource>();
    screen->setDisplays(2);
    startServer(false, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    // AUTH_OK can arrive before capture is running, and a picture emitted too early would have no
    // stream to go to.
    for (int i = 0; i < 300 && !screen->streaming(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(screen->streaming());
    // One frame, then the screen stays still: it goes out at once, as a keyframe.
    ASSERT_TRUE(screen->emitFrame(FakeDisplaySource::solidFrame(320, 240, 1000)));
    auto first = c->until(MsgType::video);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header.flags, 0x0002);

    // Nothing between two PINGs over a second apart: the link is alive, the
    // screen is still.
    ASSERT_TRUE(c->send(MsgType::ping, {1}));
    auto quiet = c->collect(1500ms);
    ASSERT_TRUE(c->send(MsgType::ping, {2}));
    ASSERT_TRUE(c->until(MsgType::pong));
    for (const auto& f : quiet) EXPECT_NE(f.header.type, MsgType::video);

    // Each request gives one keyframe of the last picture, with its VIDEO_CFG;
    // a display switch gives the new display's first picture as one (every
    // source sends its first picture at once), never the old one again.
    struct Ask {
        const char* what;
        MsgType type;
        Bytes payload;
    };
    const Ask asks[] = {
        {"REQ_KEYFRAME", MsgType::reqKeyframe, {}},
        {"QUALITY", MsgType::quality, {2}},
        {"DISPLAY_SELECT", MsgType::displaySelect, {1}},
    };
    for (const Ask& ask : asks) {
        const size_t starts = screen->starts().size();
        ASSERT_TRUE(c->send(ask.type, ask.payload)) << ask.what;
        if (ask.type == MsgType::displaySelect) {
            // Waits for the new stream before emitting; otherwise the picture could go to the old
            // display's stream.
            for (int i = 0; i < 300 && screen->starts().size() == starts; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(screen->emitFrame(FakeDisplaySource::solidFrame(320, 240, 5000000, 0x30)));
        }
        auto frames = c->collect(1500ms);
        size_t video = 0;
        for (const auto& f : frames) video += f.header.type == MsgType::video;
        // Both counts are 1, so the one video frame is the keyframe: no delta frame follows it,
        // and the 1.5 s would show a second answer.
        EXPECT_EQ(video, 1u) << ask.what;
        EXPECT_EQ(keyframesIn(frames), 1u) << ask.what;
        EXPECT_TRUE(keyframesHaveConfigs(frames)) << ask.what;
    }
}

TEST_F(SessionMediaNetTest, ARepeatedAuthKeepsOnePipeline) {
    startServer(true, 320, 240, 30, 300000);
    auto c = authed();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->until(MsgType::video));
    // HELLO and AUTH again on the same connection, media frames in between.
    auto nonce = VQClient::randomBytes(VQP::kNonceSize);
    ASSERT_TRUE(nonce);
    ASSERT_TRUE(c->send(MsgType::hello, VQClient::buildHello(*nonce)));
    auto welcome = c->until(MsgType::welcome);
    ASSERT_TRUE(welcome);
    auto parsed = VQClient::parseWelcome(welcome->payload);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(c->send(MsgType::auth, VQClient::buildAuth(psk, *nonce, parsed->serverNonce)));
    ASSERT_TRUE(c->until(MsgType::authOk));
    auto frames = c->collect(700ms);
    // 700 ms at 30 fps is about 21 frames; more than 10 shows that the stream survived the second
    // AUTH.
    EXPECT_GT(frames.size(), 10u);
    // A second pipeline would have logged its own start lines.
    EXPECT_EQ(countStarting("encoder started "), 1);
    EXPECT_EQ(countStarting("test-pattern source started "), 1);
}

}  // namespace
