/*
 * Feeds hand-built frames to a StreamRecorder, closes it, and compares the files it wrote with the
 * expected bytes, together with its event lines and counters. The helpers lay out each payload
 * field by field, and arrival times are passed in as plain microsecond values, so latencies come
 * out exact without a real clock. Files go to a directory of the test's own, which the fixture
 * removes. A recorder is closed before its files are read, because only then are they complete.
 * The per-second statistics and the file numbering are also tested on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/Hex.h"
#include "client/StreamRecorder.h"

using namespace VQClient;

namespace {

// A file that cannot be opened reads as empty, so missing output shows up as a mismatch.
VQP::Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return VQP::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Frame frame(VQP::MsgType type, VQP::Bytes payload, uint16_t flags = 0) {
    // Braced initialisers are evaluated from left to right, so the size is read before the payload
    // is moved away.
    return Frame{{type, flags, 1, static_cast<uint32_t>(payload.size())}, std::move(payload)};
}

// Builds an H.264 decoder configuration record: six leading bytes, the last of which holds a count
// of one SPS in its low five bits, then the SPS with a 16-bit length, a count of one PPS, and the
// PPS with its length. The payload puts one byte and the record's own length in front.
Frame videoConfig(const VQP::Bytes& sps, const VQP::Bytes& pps) {
    VQP::Bytes record = {0x01, 0x4d, 0x40, 0x1f, 0xff, 0xe1};
    VQP::appendU16BE(record, static_cast<uint16_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    VQP::appendU16BE(record, static_cast<uint16_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    VQP::Bytes payload = {0x01};
    VQP::appendU16BE(payload, static_cast<uint16_t>(record.size()));
    payload.insert(payload.end(), record.begin(), record.end());
    return frame(VQP::MsgType::videoCfg, payload);
}

// The timestamp fills bytes 0 to 7, high half first, the keyframe byte is 8, the NAL length is 9
// to 12 and the NAL starts at 13. A keyframe is marked twice, in the payload and in the frame
// flags.
Frame video(uint64_t pts, bool key, const VQP::Bytes& nal) {
    VQP::Bytes payload;
    VQP::appendU32BE(payload, static_cast<uint32_t>(pts >> 32));
    VQP::appendU32BE(payload, static_cast<uint32_t>(pts));
    payload.push_back(key ? 1 : 0);
    VQP::appendU32BE(payload, static_cast<uint32_t>(nal.size()));
    payload.insert(payload.end(), nal.begin(), nal.end());
    return frame(VQP::MsgType::video, payload, key ? VQP::kFlagKeyframe : 0);
}

// Samples are written in the order given. For stereo the caller lists the whole left channel
// first, then the whole right one.
Frame audio(std::initializer_list<float> samples) {
    VQP::Bytes payload;
    for (float s : samples) VQP::appendF32LE(payload, s);
    return frame(VQP::MsgType::audio, payload);
}

class StreamRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel runs and neighbouring tests apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("velqor-recorder-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    // Runs after a failed ASSERT as well, so no directory is left behind.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

}  // namespace

TEST_F(StreamRecorderTest, ParameterSetsGoBeforeEachConfiguredKeyframeOnly) {
    StreamRecorder recorder;
    // An empty path switches that output off, and error() gives an empty string on success.
    // Comparing with "" prints the reason if the open fails.
    ASSERT_EQ(recorder.open(path("v.h264"), "").error(), "");
    const uint64_t now = 1'000'000'000;
    // A frame before any configuration cannot be decoded and is skipped.
    auto lines = recorder.handle(video(1, false, {0x41, 0x01}), now);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("before any videoCfg"), std::string::npos);
    recorder.handle(videoConfig({0x67, 0xaa}, {0x68, 0xbb}), now);
    recorder.handle(video(now - 20'000, true, {0x65, 0x01}), now);
    recorder.handle(video(now - 10'000, false, {0x41, 0x02}), now);
    // New parameter sets in mid-stream must be written ahead of the next keyframe.
    recorder.handle(videoConfig({0x67, 0xcc}, {0x68, 0xdd}), now);
    recorder.handle(video(now, true, {0x65, 0x03}), now);
    recorder.close();

    // Each unit follows the four-byte start code 00000001. The plain frame 4102 has no parameter
    // sets before it, and the early frame 4101 is absent.
    EXPECT_EQ(hexEncode(readFile(path("v.h264"))),
              "0000000167aa"
              "0000000168bb"
              "000000016501"
              "000000014102"
              "0000000167cc"
              "0000000168dd"
              "000000016503");
    EXPECT_EQ(recorder.stats().frames(), 3u);
    EXPECT_EQ(recorder.stats().keyframes(), 2u);
    EXPECT_EQ(recorder.stats().configs(), 2u);
    const std::string summary = recorder.stats().summary(1.0);
    EXPECT_NE(summary.find("skipped=1"), std::string::npos) << summary;
    // The recorded frames arrived 20, 10 and 0 ms after their timestamps, which gives 10.0 in the
    // middle and 20.0 as the largest.
    EXPECT_NE(summary.find("latency_ms=10.0/20.0"), std::string::npos) << summary;
}

TEST_F(StreamRecorderTest, FrameLogHasALinePerRecordedFrame) {
    StreamRecorder recorder;
    // No stream file is opened: the frame log works without one.
    ASSERT_EQ(recorder.open("", "").error(), "");
    ASSERT_EQ(recorder.openFrameLog(path("frames.txt")).error(), "");
    const uint64_t now = 50'000'000;
    recorder.handle(video(now - 1, true, {0x65}), now);  // before any config: not recorded
    recorder.handle(videoConfig({0x67}, {0x68}), now);
    recorder.handle(video(now - 12'345, true, {0x65, 0x01, 0x02}), now);
    // Arrival 50001000 minus pts 49998000 gives the 3000 expected in the log.
    recorder.handle(video(now - 2'000, false, {0x41}), now + 1'000);
    // A pts from another clock (ahead of the arrival) has no latency.
    recorder.handle(video(now + 5'000'000, false, {0x41, 0x05}), now + 2'000);
    recorder.close();
    const VQP::Bytes text = readFile(path("frames.txt"));
    // nal_bytes is four more than the NAL handed to video(): 3 bytes are logged as 7, 1 as 5 and 2
    // as 6.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "# arrival_us pts_us keyframe nal_bytes latency_us\n"
              "50000000 49987655 1 7 12345\n"
              "50001000 49998000 0 5 3000\n"
              "50002000 55000000 0 6 -\n");
}

TEST_F(StreamRecorderTest, FrameLogThatCannotBeCreatedIsAnError) {
    StreamRecorder recorder;
    // SetUp creates only the test's directory, not "missing" inside it, so the file cannot be
    // created.
    EXPECT_NE(recorder.openFrameLog(path("missing/frames.txt")).error().find("cannot create"),
              std::string::npos);
}

TEST_F(StreamRecorderTest, MalformedVideoIsSkippedAndTheStreamGoesOn) {
    StreamRecorder recorder;
    ASSERT_EQ(recorder.open(path("v.h264"), "").error(), "");
    recorder.handle(videoConfig({0x67}, {0x68}), 0);
    Frame broken = video(0, true, {0x65, 0x01});
    broken.payload[12] = 9;  // NAL length 9, only 2 bytes follow
    auto lines = recorder.handle(broken, 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("skipped"), std::string::npos);
    // The broken keyframe must not have used up the pending parameter sets; they belong in front
    // of this one.
    recorder.handle(video(0, true, {0x65, 0x02}), 0);
    recorder.close();
    // The parameter sets still precede the first frame that was written.
    EXPECT_EQ(hexEncode(readFile(path("v.h264"))),
              "0000000167"
              "0000000168"
              "000000016502");
}

TEST_F(StreamRecorderTest, PlanarStereoIsInterleavedIntoWav) {
    StreamRecorder recorder;
    ASSERT_EQ(recorder.open("", path("a.wav")).error(), "");
    // 0000bb80 is 48000 in hex and the 02 after it is the channel count.
    auto lines = recorder.handle(frame(VQP::MsgType::audioCfg, *hexDecode("0000bb80022001")), 0);
    ASSERT_EQ(lines, (std::vector<std::string>{"event audioCfg 48000Hz 2ch float32"}));
    recorder.handle(audio({1, 2, 3, -1, -2, -3}), 0);
    lines = recorder.handle(audio({9, 9, 9}), 0);  // 1.5 stereo frames
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("skipped"), std::string::npos);
    recorder.handle(audio({4, -4}), 0);
    recorder.close();

    // Three stereo frames from the first buffer and one from the last make 4; the refused buffer
    // adds neither samples nor to the buffer count.
    VQP::Bytes expected = wavHeader(48000, 2, 4);
    for (float s : {1.f, -1.f, 2.f, -2.f, 3.f, -3.f, 4.f, -4.f}) VQP::appendF32LE(expected, s);
    EXPECT_EQ(readFile(path("a.wav")), expected);
    EXPECT_EQ(recorder.stats().audioBuffers(), 2u);
}

TEST_F(StreamRecorderTest, AFormatChangeStartsTheNextNumberedFile) {
    StreamRecorder recorder;
    ASSERT_EQ(recorder.open("", path("a.wav")).error(), "");
    recorder.handle(frame(VQP::MsgType::audioCfg, *hexDecode("0000bb80022001")), 0);
    recorder.handle(audio({1, -1}), 0);
    recorder.handle(frame(VQP::MsgType::audioCfg, *hexDecode("0000bb80022001")),
                    0);  // same: no new file
    recorder.handle(audio({2, -2}), 0);
    // 00003e80 is 16000. The changed format closes the first file, because a WAV header describes
    // a single format.
    recorder.handle(frame(VQP::MsgType::audioCfg, *hexDecode("00003e80012001")), 0);  // 16 kHz mono
    recorder.handle(audio({5, 6, 7}), 0);
    auto lines = recorder.close();

    // Two stereo frames of 8 bytes each. Both are in the first file, so the repeated configuration
    // did not start another.
    EXPECT_EQ(readFile(path("a.wav")).size(), kWavHeaderSize + 16);
    VQP::Bytes mono = wavHeader(16000, 1, 3);
    for (float s : {5.f, 6.f, 7.f}) VQP::appendF32LE(mono, s);
    EXPECT_EQ(readFile(path("a-2.wav")), mono);
    EXPECT_EQ(lines.back(), "audio file " + path("a-2.wav") + " frames=3 rate=16000 channels=1");
}

TEST_F(StreamRecorderTest, DisplayAndCursorEventsAreReported) {
    StreamRecorder recorder;
    ASSERT_EQ(recorder.open("", "").error(), "");
    EXPECT_EQ(recorder.handle(frame(VQP::MsgType::displayInfo, {1, 0}), 0),
              (std::vector<std::string>{"event displayInfo count=1 index=0"}));
    EXPECT_EQ(recorder.handle(frame(VQP::MsgType::cursorShape, {3}), 0),
              (std::vector<std::string>{"event cursorShape pointingHand (3)"}));
    // An empty payload must produce a warning instead of a read of the missing byte.
    EXPECT_EQ(recorder.handle(frame(VQP::MsgType::cursorShape, {}), 0),
              (std::vector<std::string>{"warn cursorShape of 0B, expected 1B"}));
}

TEST(StreamStats, PerSecondLineThenReset) {
    StreamStats stats;
    stats.onVideo(1000, true, 5'000, std::nullopt);
    stats.onVideo(250, false, 38'333, std::nullopt);
    stats.onAudio(480);
    // 1000 + 250 bytes are 10000 bits, so 10 kbps over one second. pts is that of the latest
    // frame, and latency is n/a because no frame had one.
    EXPECT_EQ(stats.secondLine(1),
              "stats t=1 frames=2 keyframes=1 kbps=10 pts=38333 audio_bufs=1 latency_ms=n/a");
    // Building a line clears the per-second counters, while the total checked below keeps
    // counting.
    EXPECT_EQ(stats.secondLine(2),
              "stats t=2 frames=0 keyframes=0 kbps=0 pts=none audio_bufs=0 latency_ms=n/a");
    EXPECT_EQ(stats.frames(), 2u);
}

TEST(NumberedPath, KeepsTheExtension) {
    EXPECT_EQ(numberedPath("out.wav", 2), "out-2.wav");
    // The dot belongs to a directory, so the file has no extension and the number goes at the end.
    EXPECT_EQ(numberedPath("/tmp/a.b/out", 3), "/tmp/a.b/out-3");
    // A leading dot marks a hidden file, not an extension.
    EXPECT_EQ(numberedPath("dir/.hidden", 2), "dir/.hidden-2");
}
