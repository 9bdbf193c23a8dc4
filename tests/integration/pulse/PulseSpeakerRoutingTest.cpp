/*
 * Runs system audio muting against a private sound server and checks where sound ends up by
 * default sink, stream placement, recorded tones and log lines. A mute moves the default and the
 * playing streams to a silent sink and leaves a state file; a restore, or recovery after a crash,
 * uses that record to put them back. Each mute() or restore() is followed by drain() before its
 * effects are checked. The last two tests need no server: one points the routing at a missing
 * socket, the other exercises the state file alone.
 */
#include <sys/stat.h>

#include "PulseFixture.h"
#include "platform/pulse/PulseAudioSource.h"
#include "platform/pulse/PulseSpeakerRouting.h"
#include "services/SystemAudioMute.h"

namespace {

class RoutingTest : public PulseTest {
protected:
    std::string statePath() const {
        return pulse.dir() + "/support/VelqorServer/audio-routing.state";
    }

    bool stateFileExists() const {
        struct stat st;
        return ::stat(statePath().c_str(), &st) == 0;
    }

    // The log lines `step` writes, without their time stamps.
    template <class F>
    std::string logOf(F step) {
        // The capture covers the whole process and ends right after `step`, so `step` has to drain
        // what it started or late lines are lost. Captures cannot be nested.
        testing::internal::CaptureStderr();
        step();
        std::string text = testing::internal::GetCapturedStderr();
        std::string lines;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            // Without a final newline `end` is npos; substr then stops at the end of the text and
            // the loop ends.
            std::string line = text.substr(at, end - at);
            // Cuts through the first "] ", so "[time] system audio muted (prev=0)" becomes "system
            // audio muted (prev=0)". A line without that mark is kept whole.
            size_t cut = line.find("] ");
            lines += (cut == std::string::npos ? line : line.substr(cut + 2)) + "\n";
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    // Holds for tests whose default output should end up as "speakers". It looks for every trace
    // of the routing: the default, the silent sink, the module behind it and the state file.
    void expectRoutedBack() {
        EXPECT_EQ(defaultSink(), "speakers");
        EXPECT_FALSE(hasSink(PulseSpeakerRouting::kSilentSink));
        EXPECT_EQ(pactl("list short modules").find(PulseSpeakerRouting::kSilentSink),
                  std::string::npos);
        EXPECT_FALSE(stateFileExists());
    }
};

}  // namespace

// Without a microphone, as on a headless machine: the default source is then
// the default output's monitor, and the server moves the capture by itself.
TEST_F(RoutingTest, MuteSilencesTheSpeakersWhileCaptureStillHears) {
    ASSERT_EQ(pulse.sh("pactl unload-module module-null-source"), 0);
    pid_t first = play(tone(440, 30));
    probe::Collector got;
    PulseAudioSource source;
    auto capturing = source.start([&](AudioBufferPtr b) { got.add(std::move(b)); });
    ASSERT_TRUE(capturing) << capturing.error();
    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(statePath()));

    EXPECT_EQ(logOf([&] {
                  mute.mute();
                  mute.drain();
              }),
              "system audio muted (prev=0)\n");
    // Taken after the drain, so the mark handed to expectCaptureHears lies behind the switch to
    // the silent sink.
    int64_t muted = probe::nowNanos();
    EXPECT_EQ(defaultSink(), PulseSpeakerRouting::kSilentSink);
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{PulseSpeakerRouting::kSilentSink});
    // The way back is on disk, private, in a private folder.
    ASSERT_TRUE(stateFileExists());
    struct stat st;
    ASSERT_EQ(::stat(statePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((pulse.dir() + "/support/VelqorServer").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    probe::sleepMs(300);
    // A sink's monitor carries what is played into that sink. Silence here together with the 440
    // tone in the capture shows that the stream still plays, only elsewhere.
    EXPECT_SILENT(listen("speakers.monitor", 400));
    EXPECT_EQ(source.currentDevice(), std::string(PulseSpeakerRouting::kSilentSink) + ".monitor");
    expectCaptureHears(got, muted, 440);

    // A second session only counts.
    EXPECT_EQ(logOf([&] {
                  mute.mute();
                  mute.drain();
              }),
              "");
    // The count falls from two to one: nothing is logged and the silent sink stays the default.
    // The next restore takes it to zero and routes back.
    EXPECT_EQ(logOf([&] {
                  mute.restore();
                  mute.drain();
              }),
              "");
    EXPECT_EQ(defaultSink(), PulseSpeakerRouting::kSilentSink);

    EXPECT_EQ(logOf([&] {
                  mute.restore();
                  mute.drain();
              }),
              "system audio restored to muted=0\n");
    int64_t restored = probe::nowNanos();
    expectRoutedBack();
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{"speakers"});
    probe::sleepMs(200);
    EXPECT_TONE(listen("speakers.monitor", 400), 440);
    EXPECT_EQ(source.currentDevice(), "speakers.monitor");
    expectCaptureHears(got, restored, 440);

    // New sound goes to the speakers again.
    stopPlayer(first);
    // A different pitch from the first player's 440, so leftover sound cannot pass for the new
    // stream.
    play(tone(880, 30));
    int64_t second = probe::nowNanos();
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{"speakers"});
    probe::sleepMs(200);
    EXPECT_TONE(listen("speakers.monitor", 400), 880);
    expectCaptureHears(got, second, 880);
}

// The speakers are muted before the session, so prev=1 and muted=1 must come from their own flag
// and not from the silent sink, which is the default by the time of the restore.
TEST_F(RoutingTest, PreviousMuteStateIsTheRealOutputs) {
    ASSERT_EQ(pulse.sh("pactl set-sink-mute speakers 1"), 0);
    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(statePath()));
    EXPECT_EQ(logOf([&] {
                  mute.mute();
                  mute.drain();
              }),
              "system audio muted (prev=1)\n");
    EXPECT_EQ(logOf([&] {
                  mute.restore();
                  mute.drain();
              }),
              "system audio restored to muted=1\n");
    EXPECT_EQ(pactl("get-sink-mute speakers"), "Mute: yes");
    expectRoutedBack();
}

// Each stream goes back to the output it played on, not just to the default.
TEST_F(RoutingTest, StreamsReturnToTheirOwnOutputs) {
    ASSERT_EQ(pulse.sh("pactl load-module module-null-sink sink_name=headphones rate=48000"), 0);
    play(tone(440, 30));
    play(tone(660, 30), "headphones");
    // The lists compare in order: the 440 stream first, the 660 one second. A restore that swapped
    // them or sent both to the default would fail below.
    ASSERT_EQ(sinkInputs(), (std::vector<std::string>{"speakers", "headphones"}));
    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(statePath()));
    mute.mute();
    mute.drain();
    EXPECT_EQ(sinkInputs(), (std::vector<std::string>{PulseSpeakerRouting::kSilentSink,
                                                      PulseSpeakerRouting::kSilentSink}));
    probe::sleepMs(300);
    EXPECT_SILENT(listen("headphones.monitor", 300));
    mute.restore();
    mute.drain();
    EXPECT_EQ(sinkInputs(), (std::vector<std::string>{"speakers", "headphones"}));
    expectRoutedBack();
}

// The remembered output went away during the session: sound returns to
// whatever output is left.
TEST_F(RoutingTest, RemovedOutputFallsBackToAnother) {
    std::string index;
    // pactl prints the index of the module it loads; it is kept to unload exactly this sink later.
    ASSERT_EQ(pulse.sh("pactl load-module module-null-sink sink_name=usb rate=48000", &index), 0);
    ASSERT_EQ(pulse.sh("pactl set-default-sink usb"), 0);
    play(tone(440, 30));
    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(statePath()));
    mute.mute();
    mute.drain();
    // Unloading the module removes its sink, so the output remembered at the mute no longer exists
    // when the restore runs.
    ASSERT_EQ(pulse.sh("pactl unload-module " + index), 0);
    EXPECT_EQ(logOf([&] {
                  mute.restore();
                  mute.drain();
              }),
              "system audio restored to muted=0\n");
    expectRoutedBack();
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{"speakers"});
}

// A process that routed and died without restoring: the next start undoes it.
TEST_F(RoutingTest, CrashLeftoverIsUndoneAtTheNextStart) {
    play(tone(440, 30));
    std::string out;
    // The helper routes in a process of its own and leaves through _Exit, so no destructor runs.
    // Exit code 0 means that its routing was in place.
    ASSERT_EQ(pulse.sh(std::string(VQ_ROUTE_AWAY_AND_DIE) + " '" + statePath() + "'", &out), 0)
        << out;
    // Left behind: the state file, the silent sink as the default, silent speakers.
    ASSERT_TRUE(stateFileExists());
    EXPECT_EQ(defaultSink(), PulseSpeakerRouting::kSilentSink);
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{PulseSpeakerRouting::kSilentSink});
    probe::sleepMs(200);
    EXPECT_SILENT(listen("speakers.monitor", 300));

    SystemAudioMute mute(std::make_shared<PulseSpeakerRouting>(statePath()));
    // This object never muted anything, so all it can go by is the state file and the server.
    // There is no drain(): the log line and the routing are expected once the call returns.
    EXPECT_EQ(logOf([&] { mute.recoverAfterCrash(); }),
              "audio routing: undid the routing left by an earlier run\n");
    expectRoutedBack();
    EXPECT_EQ(sinkInputs(), std::vector<std::string>{"speakers"});
    probe::sleepMs(200);
    EXPECT_TONE(listen("speakers.monitor", 400), 440);
    // Nothing left: a second recovery does nothing.
    EXPECT_EQ(logOf([&] { mute.recoverAfterCrash(); }), "");
}

TEST(RoutingWithoutServer, NothingHappensAndRecoveryWaits) {
    char pattern[] = "/tmp/vq-routing-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string state = dir + "/audio-routing.state";
    // The socket path lies in a folder just created and still empty, so connecting fails even on a
    // machine with a running sound server.
    auto routing = std::make_shared<PulseSpeakerRouting>(state, "unix:" + dir + "/no-such-server");
    SystemAudioMute mute(routing);

    testing::internal::CaptureStderr();
    mute.mute();
    mute.drain();
    mute.restore();
    mute.drain();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] audio mute: the sound server is unreachable — nothing to silence\n"),
              std::string::npos)
        << log;
    // The mute never took hold, so its restore must not claim to have restored anything.
    EXPECT_EQ(log.find("restored"), std::string::npos) << log;
    struct stat st;
    EXPECT_NE(::stat(state.c_str(), &st), 0);

    // A leftover from a crash waits for a server to undo it on.
    auto written = RoutingStateFile::write(state, {"speakers", {}});
    ASSERT_TRUE(written) << written.error();
    testing::internal::CaptureStderr();
    mute.recoverAfterCrash();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] audio routing: no sound server: "), std::string::npos) << log;
    // Failed recovery must keep the file: it is the only record a later start could undo the
    // routing from.
    EXPECT_EQ(::stat(state.c_str(), &st), 0);
    std::filesystem::remove_all(dir);
}

TEST(RoutingStateFile, RoundTripsAndRejectsForeignFiles) {
    char pattern[] = "/tmp/vq-state-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    std::string path = dir + "/a/b/audio-routing.state";
    // Covers the edges of the format: the largest 32-bit stream index and an output name with a
    // space in it.
    RoutingState state{"alsa_output.pci-0000_00_1f.3.analog-stereo",
                       {{7, "speakers"}, {4294967295u, "hdmi out"}}};
    auto written = RoutingStateFile::write(path, state);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(RoutingStateFile::read(path), state);

    // Rewriting a file that had wider permissions leaves it private.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto rewritten = RoutingStateFile::write(path, {"speakers", {}});
    ASSERT_TRUE(rewritten) << rewritten.error();
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writes raw text past RoutingStateFile::write, to give read() contents that write would not
    // produce.
    auto put = [&](const std::string& text) {
        FILE* f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    };
    // The first line is not the expected header, so the whole file is rejected although its
    // default line is well formed.
    put("something else\ndefault\tspeakers\n");
    EXPECT_EQ(RoutingStateFile::read(path), std::nullopt);
    // With the right header, a stream line whose index is no number is skipped alone; stream 3 and
    // the default survive.
    put("velqor-audio-routing 1\nstream\tx\tbad\nstream\t3\tusb\ndefault\tspeakers\n");
    EXPECT_EQ(RoutingStateFile::read(path), (RoutingState{"speakers", {{3, "usb"}}}));

    // The file holds one entry a line, so a name with a newline is refused instead of splitting
    // into two.
    EXPECT_EQ(RoutingStateFile::write(path, {"two\nlines", {}}).error(),
              "output name cannot be stored");
    EXPECT_TRUE(RoutingStateFile::remove(path));
    EXPECT_TRUE(RoutingStateFile::remove(path));  // already gone
    EXPECT_EQ(RoutingStateFile::read(path), std::nullopt);
    std::filesystem::remove_all(dir);
}
