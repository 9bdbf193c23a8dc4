#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "PulseFixture.h"
#include "platform/pulse/PulseAudioSource.h"
#include "platform/pulse/PulseSpeakerRouting.h"
#include "services/SystemAudioMute.h"

using SourceTest = PulseTest;

TEST_F(SourceTest, DeliversTheDesktopSoundAsFloatStereoIn10msFragments) {
    probe::Collector got;
    PulseAudioSource source;
    int64_t started = probe::nowNanos();
    auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
    ASSERT_TRUE(capturing) << capturing.error();
    EXPECT_EQ(source.currentDevice(), "speakers.monitor");
    // A player that leaves its latency to the server: only the capture's own
    // request keeps the fragments short.
    play(tone(1000, 20), "", 0);

    EXPECT_EQ(source.start([](AudioBufferPtr) {}).error(), "already running");

    probe::sleepMs(1500);
    source.stop();
    int64_t stopped = probe::nowNanos();
    auto buffers = got.all();
    ASSERT_GT(buffers.size(), 50u);

    std::vector<size_t> sizes;
    int64_t lastPts = 0;
    for (const auto& b : buffers) {
        ASSERT_TRUE(b->format);
        EXPECT_EQ(b->format->sampleRate, 48000);
        EXPECT_EQ(b->format->channels, 2u);
        EXPECT_EQ(b->format->bitsPerChannel, 32u);
        EXPECT_TRUE(b->format->isFloat);
        EXPECT_FALSE(b->format->nonInterleaved);
        ASSERT_EQ(b->buffers.size(), 1u);
        EXPECT_TRUE(b->buffers[0].hasData);
        EXPECT_EQ(b->buffers[0].bytes.size() % 8, 0u);
        EXPECT_EQ(b->ptsTimescale, 1000000000);
        EXPECT_GE(b->ptsValue, std::max(lastPts, started));
        EXPECT_LE(b->ptsValue, stopped);
        lastPts = b->ptsValue;
        sizes.push_back(b->buffers[0].bytes.size());
    }
    // About 10 ms a fragment (3840 bytes); the server's default would be seconds.
    std::nth_element(sizes.begin(), sizes.begin() + sizes.size() / 2, sizes.end());
    EXPECT_LE(sizes[sizes.size() / 2], 2 * 3840u);
    EXPECT_TONE(got.left(started + 500'000'000, stopped, true), 1000);

    // Nothing arrives after stop().
    size_t count = got.all().size();
    probe::sleepMs(100);
    EXPECT_EQ(got.all().size(), count);
    EXPECT_EQ(source.currentDevice(), "");
}

TEST_F(SourceTest, StartsAgainAfterStop) {
    play(tone(500, 20));
    PulseAudioSource source;
    for (int round = 0; round < 2; ++round) {
        probe::Collector got;
        int64_t started = probe::nowNanos();
        auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
        ASSERT_TRUE(capturing) << capturing.error();
        expectCaptureHears(got, started, 500);
        source.stop();
    }
}

// The capture records whatever output is the default, also after it changes.
TEST_F(SourceTest, FollowsTheDefaultOutput) {
    ASSERT_EQ(pulse.sh("pactl load-module module-null-sink sink_name=headphones rate=48000"), 0);
    play(tone(700, 20), "headphones");
    probe::Collector got;
    PulseAudioSource source;
    auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
    ASSERT_TRUE(capturing) << capturing.error();
    restartSink("speakers");
    int64_t t0 = probe::nowNanos();
    probe::sleepMs(400);
    EXPECT_SILENT(got.left(t0 + 100'000'000, t0 + 400'000'000));

    ASSERT_EQ(pulse.sh("pactl set-default-sink headphones"), 0);
    int64_t t1 = probe::nowNanos();
    probe::sleepMs(600);
    EXPECT_EQ(source.currentDevice(), "headphones.monitor");
    expectCaptureHears(got, t1, 700);
}

// As on a desktop, the sound server suspends an output that has been idle a
// while. The capture does not keep it awake, so a silent desktop delivers no
// buffers at all; sound wakes the output and the capture hears it.
TEST_F(SourceTest, AnIdleOutputSleepsAndSoundWakesIt) {
    ASSERT_EQ(pulse.sh("pactl load-module module-suspend-on-idle timeout=1"), 0);
    probe::Collector got;
    PulseAudioSource source;
    auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
    ASSERT_TRUE(capturing) << capturing.error();
    auto speakersState = [&] {
        std::istringstream lines(pactl("list short sinks"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("\tspeakers\t") != std::string::npos)
                return line.substr(line.rfind('\t') + 1);
        }
        return std::string("no speakers");
    };
    std::string state;
    for (int i = 0; i < 100 && (state = speakersState()) != "SUSPENDED"; ++i) probe::sleepMs(100);
    ASSERT_EQ(state, "SUSPENDED") << "the recording keeps the idle output awake";

    size_t asleep = got.all().size();
    probe::sleepMs(1000);
    EXPECT_EQ(got.all().size(), asleep) << "buffers came while the output slept";

    // Not play(): that restarts the output by hand; here the sound alone must wake it.
    std::string wav = tone(600, 20);
    int64_t since = probe::nowNanos();
    pid_t player = pulse.spawn("paplay --latency-msec=50 '" + wav + "'");
    expectCaptureHears(got, since, 600);
    PulseDaemon::kill(player);
}

// A desktop session restarts its sound server: the capture comes back by
// itself, each loss and return is one line, and a session's speaker routing is
// done again on the new server.
TEST_F(SourceTest, ComesBackAfterTheServerRestartsAndRoutesTheSpeakersAgain) {
    const std::string state = pulse.dir() + "/routing.state";
    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(state));
    probe::Collector got;
    PulseAudioSource source;
    std::atomic<int> returns{0};
    source.setOnServerReturn([&] {
        mute.reapply();
        ++returns;  // after the routing was asked for, so drain() below waits for it
    });
    testing::internal::CaptureStderr();
    auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
    ASSERT_TRUE(capturing) << capturing.error();
    mute.mute();
    mute.drain();
    EXPECT_EQ(defaultSink(), PulseSpeakerRouting::kSilentSink);

    ASSERT_TRUE(pulse.restart()) << pulse.error();
    for (int i = 0; i < 400 && returns == 0; ++i) probe::sleepMs(50);
    ASSERT_EQ(returns, 1);
    mute.drain();
    EXPECT_EQ(defaultSink(), PulseSpeakerRouting::kSilentSink);
    for (int i = 0; i < 100 && source.currentDevice() != "velqor_silence.monitor"; ++i)
        probe::sleepMs(50);
    EXPECT_EQ(source.currentDevice(), "velqor_silence.monitor");

    // Sound played on the new server reaches the capture, not the speakers.
    play(tone(600, 20));
    int64_t t0 = probe::nowNanos();
    restartSink(PulseSpeakerRouting::kSilentSink);
    probe::sleepMs(800);
    expectCaptureHears(got, t0, 600);
    mute.restore();
    mute.drain();
    source.stop();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(defaultSink(), "speakers");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("] audio: sound server connection lost: ") +
                  count("] audio: capture stream failed: "),
              1u)
        << log;
    EXPECT_EQ(count("] audio: sound server back — capture resumed\n"), 1u) << log;
    EXPECT_EQ(count("] system audio muted again after the sound server came back\n"), 1u) << log;
}

// A session may start before the desktop's sound server: the start says why
// there is no sound yet and keeps trying, and stop() ends the trying at once.
TEST(SourceWithoutServer, StartSaysWhyAndWaitsForTheServer) {
    PulseAudioSource source("unix:/nonexistent/velqor-test/native");
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    auto capturing = source.start([](AudioBufferPtr) {});
    EXPECT_TRUE(capturing) << capturing.error();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(source.currentDevice(), "");
    probe::sleepMs(1000);  // a few attempts
    EXPECT_EQ(source.start([](AudioBufferPtr) {}).error(), "already running");
    t0 = std::chrono::steady_clock::now();
    source.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    source.stop();  // harmless
    std::string log = testing::internal::GetCapturedStderr();
    // One line, however many attempts failed.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("] audio: no sound server: "), std::string::npos) << log;
    EXPECT_NE(log.find(" — capture starts when the sound server answers\n"), std::string::npos)
        << log;
}

// A server that accepts the connection and never answers must not hang the
// caller: start() gives up after its time-out, and so does the speaker routing.
TEST(SourceWithHungServer, GivesUpAfterTheTimeOut) {
    char pattern[] = "/tmp/vq-hung-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string path = std::string(pattern) + "/native";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);

    PulseAudioSource source("unix:" + path, std::chrono::milliseconds(300));
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    auto capturing = source.start([](AudioBufferPtr) {});
    EXPECT_TRUE(capturing) << capturing.error();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(2));
    // The attempts after it give up as quickly, so stop() waits for one at most.
    probe::sleepMs(500);
    t0 = std::chrono::steady_clock::now();
    source.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "] audio: no sound server: connection timed out — capture starts when"),
              std::string::npos);

    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(
        std::string(pattern) + "/state", "unix:" + path, std::chrono::milliseconds(300)));
    testing::internal::CaptureStderr();
    t0 = std::chrono::steady_clock::now();
    mute.mute();
    mute.restore();
    took = std::chrono::steady_clock::now() - t0;
    mute.drain();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_NE(log.find("] audio mute: the sound server is unreachable — nothing to silence\n"),
              std::string::npos)
        << log;
    close(fd);
    std::filesystem::remove_all(pattern);
}
