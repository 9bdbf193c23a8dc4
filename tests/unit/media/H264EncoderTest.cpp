#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "media/AvcC.h"
#include "media/FramePool.h"
#include "media/H264Encoder.h"
#include "media/QualityTiers.h"
#include "media/TestPattern.h"

using namespace std::chrono_literals;
using VQP::Bytes;

namespace {

// Everything an encoder delivers, in order.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    std::set<std::thread::id> threads;

    H264Encoder::EncodedCallback callback() {
        return [this](EncodedFrame frame) {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return frames.size() >= count; });
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::vector<int> keyframes() {
        std::lock_guard lock(mutex);
        std::vector<int> keys;
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].keyframe) keys.push_back(static_cast<int>(i));
        return keys;
    }
};

// Test-pattern frames of one size, drawn into pooled buffers.
struct Pattern {
    Pattern(int32_t width, int32_t height) : width(width), height(height), pool(width, height, 6) {}
    VideoFramePtr frame(uint64_t index, int64_t ptsValue, int32_t timescale) {
        auto buffer = pool.acquire();
        TestPattern::draw(index, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV,
                          width, height);
        return makeFrame(std::move(buffer), ptsValue, timescale);
    }
    int32_t width, height;
    FramePool pool;
};

// Feeds frames one at a time, each after the previous one came out, so none
// is replaced. `before(i)` runs before frame i is given to the encoder.
void feed(H264Encoder& encoder, Collector& out, Pattern& pattern, int first, int count,
          const std::function<int64_t(int)>& pts, int32_t timescale,
          const std::function<void(int)>& before = nullptr) {
    for (int i = first; i < first + count; ++i) {
        if (before) before(i);
        size_t expected = out.count() + 1;
        encoder.encode(pattern.frame(static_cast<uint64_t>(i), pts(i), timescale));
        ASSERT_TRUE(out.waitFor(expected)) << "frame " << i << " never came out";
    }
}

std::function<int64_t(int)> byIndex() {
    return [](int i) { return i; };
}

// The encoder's clock, moved by the test, so re-encoded keyframes get time
// stamps on the same scale as the frames the test feeds.
struct TestClock {
    std::atomic<int64_t> micros{0};
    H264Encoder::Clock clock() {
        return [this] { return micros.load(); };
    }
};

std::unique_ptr<H264Encoder> startedEncoder(int64_t w, int64_t h, int64_t fps, int64_t bitrate,
                                            Collector& out, std::string* log = nullptr,
                                            TestClock* clock = nullptr) {
    auto encoder = std::make_unique<H264Encoder>(w, h, fps, bitrate);
    if (clock) encoder->setClock(clock->clock());
    testing::internal::CaptureStderr();
    auto started = encoder->start();
    std::string captured = testing::internal::GetCapturedStderr();
    if (log) *log = captured;
    EXPECT_TRUE(started) << started.error();
    encoder->setOnEncoded(out.callback());
    return encoder;
}

void appendStartCode(Bytes& out, const uint8_t* nal, size_t size) {
    out.insert(out.end(), {0x00, 0x00, 0x00, 0x01});
    out.insert(out.end(), nal, nal + size);
}

// The stream as an Annex B file: the parameter sets of each avcC record
// before their keyframe, every NAL unit behind a start code.
Bytes annexB(const std::vector<EncodedFrame>& frames) {
    Bytes out;
    for (const EncodedFrame& frame : frames) {
        if (frame.avcC) {
            const Bytes& r = *frame.avcC;
            size_t pos = 6;
            for (int n = r[5] & 0x1f; n > 0; --n, pos += 2 + VQP::u16BE(r, pos))
                appendStartCode(out, &r[pos + 2], VQP::u16BE(r, pos));
            for (int n = r[pos++]; n > 0; --n, pos += 2 + VQP::u16BE(r, pos))
                appendStartCode(out, &r[pos + 2], VQP::u16BE(r, pos));
        }
        for (size_t pos = 0; pos + 4 <= frame.nals().size();) {
            size_t length = VQP::u32BE(frame.nals(), pos);
            appendStartCode(out, &frame.nals()[pos + 4], length);
            pos += 4 + length;
        }
    }
    return out;
}

struct Probe {
    std::string codec, profile, errors;
    int width = 0, height = 0;
    std::vector<int> keyframes;
    std::vector<std::string> pictTypes;
};

// Decodes the stream with ffprobe.
Probe probe(const std::vector<EncodedFrame>& frames) {
    std::string path = testing::TempDir() + "enc-" + std::to_string(getpid()) + "-" +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + ".h264";
    Bytes stream = annexB(frames);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    std::string command =
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height "
        "-show_entries frame=key_frame,pict_type -of default=noprint_wrappers=1 '" +
        path + "' 2>&1";
    Probe result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        result.errors = "cannot run ffprobe";
        return result;
    }
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        auto eq = text.find('=');
        std::string key = text.substr(0, eq),
                    value = eq == std::string::npos ? "" : text.substr(eq + 1);
        if (key == "key_frame") {
            if (value == "1") result.keyframes.push_back(static_cast<int>(result.pictTypes.size()));
        } else if (key == "pict_type") {
            result.pictTypes.push_back(value);
        } else if (key == "codec_name") {
            result.codec = value;
        } else if (key == "profile") {
            result.profile = value;
        } else if (key == "width") {
            result.width = std::stoi(value);
        } else if (key == "height") {
            result.height = std::stoi(value);
        } else {
            result.errors += text + "\n";
        }
    }
    int status = pclose(pipe);
    if (status != 0) result.errors += "ffprobe exit status " + std::to_string(status);
    std::remove(path.c_str());
    return result;
}

TEST(H264Encoder, StreamDecodesAsMainProfileWithKeyframesAtMostTwoSecondsApart) {
    Collector out;
    std::string log;
    auto encoder = startedEncoder(641, 361, 30, 1000000, out, &log);  // odd: rounds down
    EXPECT_NE(log.find("] encoder started 640x360 1000000bps\n"), std::string::npos) << log;
    Pattern pattern(641, 361);
    feed(*encoder, out, pattern, 0, 150, byIndex(), 30);
    encoder->stop();

    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), 150u);
    EXPECT_EQ(out.threads.size(), 1u);
    EXPECT_EQ(out.threads.count(std::this_thread::get_id()), 0u);
    for (size_t i = 0; i < out.frames.size(); ++i) {
        const EncodedFrame& f = out.frames[i];
        bool key = i % 60 == 0;
        EXPECT_EQ(f.keyframe, key) << i;
        EXPECT_EQ(f.avcC.has_value(), key) << i;
        EXPECT_EQ(f.ptsMicros, (i * 1000000 + 15) / 30) << i;  // rounded to nearest
        auto parts = AvcC::splitAccessUnit(f.nals());
        ASSERT_TRUE(parts) << i;
        EXPECT_TRUE(parts->parameterSets.empty()) << i;
        EXPECT_TRUE(std::ranges::equal(parts->nals, f.nals())) << "version SEI left in frame " << i;
        if (f.avcC) {
            const Bytes& r = *f.avcC;
            EXPECT_EQ(r[0], 0x01);
            EXPECT_EQ(r[1], 77) << "Main profile";
            EXPECT_EQ(r[4], 0xff);
            EXPECT_EQ(r[5], 0xe1);
        }
    }
    EXPECT_EQ(out.frames[0].avcC, out.frames[60].avcC);  // same settings, same record

    Probe p = probe(out.frames);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.profile, "Main");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 360);
    EXPECT_EQ(p.pictTypes.size(), 150u);
    EXPECT_EQ(p.keyframes, (std::vector<int>{0, 60, 120}));
    for (int k : p.keyframes) EXPECT_EQ(p.pictTypes[k], "I");
}

TEST(H264Encoder, RequestedKeyframesCoalesceAndRestartTheCadence) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(320, 240, 30, 500000, out, nullptr, &clock);
    Pattern pattern(320, 240);
    feed(*encoder, out, pattern, 0, 30, byIndex(), 30);
    // No newer frame comes: the last picture comes again, once, as a keyframe
    // stamped with the time passed since it was given.
    clock.micros = 10000;
    encoder->requestKeyframe();
    encoder->requestKeyframe();
    ASSERT_TRUE(out.waitFor(31));
    feed(*encoder, out, pattern, 30, 70, byIndex(), 30);
    // The cadence counts from the re-encoded keyframe: 60 frames later.
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 30, 90}));
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), 101u);
    EXPECT_TRUE(out.frames[30].avcC);
    EXPECT_EQ(out.frames[30].ptsMicros, 966667u + 10000);
    EXPECT_EQ(out.frames[31].ptsMicros, 1000000u);
    Probe p = probe(out.frames);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.pictTypes.size(), 101u);
    EXPECT_EQ(p.keyframes, (std::vector<int>{0, 30, 90}));
}

double meanSize(const std::vector<EncodedFrame>& frames, size_t from, size_t to) {
    double total = 0;
    for (size_t i = from; i < to; ++i) total += static_cast<double>(frames[i].nals().size());
    return total / static_cast<double>(to - from);
}

TEST(H264Encoder, BitRateChangesWhileEncoding) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(640, 360, 30, 2000000, out, nullptr, &clock);
    Pattern pattern(640, 360);
    feed(*encoder, out, pattern, 0, 90, byIndex(), 30);
    clock.micros = 10000;
    testing::internal::CaptureStderr();
    encoder->updateQuality(30, 200000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] encoder quality updated 30fps 200000bps\n"), std::string::npos) << log;
    ASSERT_TRUE(out.waitFor(91));  // the last picture again, as the forced keyframe
    feed(*encoder, out, pattern, 90, 90, byIndex(), 30);

    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 60, 90, 150}));
    std::lock_guard lock(out.mutex);
    double before = meanSize(out.frames, 61, 90);
    double after = meanSize(out.frames, 121, 150);
    // 2 Mbit/s at 30 fps is about 8.3 kB a frame, 200 kbit/s about 0.8 kB.
    EXPECT_GT(before, 4 * after) << before << " vs " << after;
    EXPECT_LT(after, 2000) << after;
    EXPECT_EQ(probe(out.frames).errors, "");
}

TEST(H264Encoder, FrameRateChangeMovesTheKeyframeCadence) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(160, 120, 30, 300000, out, nullptr, &clock);
    Pattern pattern(160, 120);
    // Time stamps in 1/60 s: 30 fps for ten frames, then 60 fps.
    auto pts = [](int i) { return i < 10 ? 2 * i : 10 + i; };
    feed(*encoder, out, pattern, 0, 10, pts, 60);
    clock.micros = 1000000 / 60;
    testing::internal::CaptureStderr();
    encoder->updateQuality(60, 12000000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] encoder quality updated 60fps 12000000bps\n"), std::string::npos) << log;
    ASSERT_TRUE(out.waitFor(11));
    feed(*encoder, out, pattern, 10, 130, pts, 60);
    // At 30 fps the next periodic keyframe would come 60 frames after 10.
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 10, 130}));

    // Values the encoder cannot use: nothing changes but the forced keyframe.
    clock.micros = 1000000 / 60 + 5000;
    testing::internal::CaptureStderr();
    encoder->updateQuality(0, 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] encoder updateQuality WARN status bitrate=-1 fps=-1 keyInt=-1 → "
                       "0fps 0bps\n"),
              std::string::npos)
        << log;
    ASSERT_TRUE(out.waitFor(142));
    feed(*encoder, out, pattern, 140, 121, pts, 60);
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 10, 130, 141, 261}));
}

TEST(H264Encoder, InvalidParametersFailAtStart) {
    const int64_t big = int64_t{1} << 31;
    struct Case {
        int64_t w, h, fps, bitrate;
    };
    const Case cases[] = {
        {0, 1080, 30, 2000000},     {1920, -2, 30, 2000000},        {1, 1080, 30, 2000000},
        {big, 1080, 30, 2000000},   {1920, big, 30, 2000000},       {1920, 1080, 0, 2000000},
        {1920, 1080, -30, 2000000}, {1920, 1080, 1 << 30, 2000000}, {1920, 1080, 30, 0},
        {1920, 1080, 30, big},
    };
    for (const Case& c : cases) {
        H264Encoder encoder(c.w, c.h, c.fps, c.bitrate);
        testing::internal::CaptureStderr();
        auto refused = encoder.start();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the owner logs the failure
        std::string expected = "Error Domain=vq2.enc Code=1 \"invalid parameters " +
                               std::to_string(c.w) + "x" + std::to_string(c.h) + " " +
                               std::to_string(c.fps) + "fps " + std::to_string(c.bitrate) + "bps\"";
        EXPECT_EQ(refused.error(), expected);
        encoder.requestKeyframe();
        encoder.updateQuality(30, 1000000);
        encoder.stop();
    }
}

TEST(H264Encoder, DoesNothingBeforeStartOrAfterStop) {
    Collector out;
    Pattern pattern(64, 64);
    H264Encoder encoder(64, 64, 30, 200000);
    encoder.setOnEncoded(out.callback());
    testing::internal::CaptureStderr();
    encoder.requestKeyframe();
    encoder.updateQuality(60, 1000000);
    encoder.encode(pattern.frame(0, 0, 30));
    encoder.stop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    auto started = encoder.start();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    feed(encoder, out, pattern, 0, 3, byIndex(), 30);
    EXPECT_EQ(encoder.start().error(), "Error Domain=vq2.enc Code=4 \"encoder already started\"");
    encoder.stop();

    testing::internal::CaptureStderr();
    encoder.requestKeyframe();
    encoder.updateQuality(60, 1000000);
    encoder.encode(pattern.frame(3, 3, 30));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.count(), 3u);
}

TEST(H264Encoder, UnusableFramesAreDroppedAndNeverSwallowAKeyframeRequest) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(64, 64, 30, 200000, out, nullptr, &clock);
    Pattern pattern(64, 64);
    feed(*encoder, out, pattern, 0, 2, byIndex(), 30);

    clock.micros = 50000;
    encoder->requestKeyframe();
    auto noPlanes = std::make_shared<VideoFrame>(*pattern.frame(2, 2, 30));
    noPlanes->y = nullptr;
    encoder->encode(noPlanes);
    ASSERT_TRUE(out.waitFor(3));  // the last good picture, as a keyframe
    feed(*encoder, out, pattern, 2, 1, byIndex(), 30);
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 2}));

    // A bad time scale or a picture smaller than the stream: one log line.
    testing::internal::CaptureStderr();
    encoder->encode(pattern.frame(3, 3, 0));
    Pattern small(32, 64);
    encoder->encode(small.frame(3, 3, 30));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] encoder: frame dropped: 64x64 timescale 0 for a 64x64 stream\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("32x64"), std::string::npos) << "logged twice: " << log;

    // Larger pictures are cropped; times before zero go out as 0.
    Pattern large(80, 70);
    feed(
        *encoder, out, large, 4, 1, [](int) { return -5; }, 30);
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), 5u);
    EXPECT_FALSE(out.frames[4].keyframe);
    EXPECT_EQ(out.frames[4].ptsMicros, 0u);
    EXPECT_EQ(probe(out.frames).errors, "");
}

// An encoder made slow: after each frame its thread stays in the callback
// until the test lets it go, so frames given meanwhile wait or are replaced
// as they would behind a busy x264.
struct SlowEncoder {
    SlowEncoder(int64_t w, int64_t h, int64_t fps) : encoder(w, h, fps, 200000) {
        testing::internal::CaptureStderr();
        auto started = encoder.start();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(started) << started.error();
        encoder.setOnEncoded([this](EncodedFrame frame) {
            std::unique_lock lock(mutex);
            frames.push_back(std::move(frame));
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !held || ending; });
        });
    }
    ~SlowEncoder() {
        {
            std::lock_guard lock(mutex);
            ending = true;
        }
        changed.notify_all();
        encoder.stop();
    }
    // Waits until the thread holds in the callback of the `count`-th frame.
    bool waitHeld(size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return held && frames.size() >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            held = false;
        }
        changed.notify_all();
    }

    H264Encoder encoder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<EncodedFrame> frames;
    bool held = false, ending = false;
};

TEST(H264Encoder, ANewerFrameReplacesTheWaitingOneAndKeepsItsKeyframeRequest) {
    Pattern pattern(64, 64);
    SlowEncoder slow(64, 64, 30);
    slow.encoder.encode(pattern.frame(0, 0, 30));
    ASSERT_TRUE(slow.waitHeld(1));
    // The first frame keeps x264 busy: the second waits behind it, and of the
    // frames after it only the newest.
    for (int i = 1; i <= 3; ++i) slow.encoder.encode(pattern.frame(uint64_t(i), i, 30));
    slow.release();
    ASSERT_TRUE(slow.waitHeld(2));
    slow.release();
    ASSERT_TRUE(slow.waitHeld(3));

    // From then on one frame waits.
    auto start = std::chrono::steady_clock::now();
    slow.encoder.requestKeyframe();
    slow.encoder.encode(pattern.frame(4, 4, 30));  // waits, then is replaced
    slow.encoder.encode(pattern.frame(5, 5, 30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "encode must not block";
    slow.release();
    ASSERT_TRUE(slow.waitHeld(4));
    slow.release();
    EXPECT_FALSE(slow.waitHeld(5, 100ms));

    std::lock_guard lock(slow.mutex);
    ASSERT_EQ(slow.frames.size(), 4u);
    const uint64_t pts[] = {0, 33333, 100000, 166667};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(slow.frames[i].ptsMicros, pts[i]) << i;
    EXPECT_TRUE(slow.frames[3].keyframe);
    EXPECT_TRUE(slow.frames[3].avcC);
}

TEST(H264Encoder, KeyframesStayWithinTwoSecondsOfPresentationTimeWhenTheEncoderIsSlow) {
    Pattern pattern(160, 120);
    SlowEncoder slow(160, 120, 30);
    // Each frame takes as long as 5, 7 or 9 source frames; the frames given
    // meanwhile are replaced but the newest.
    const int steps[] = {5, 7, 9};
    constexpr size_t kEncoded = 40;  // about 9 s of the source
    int given = 0;
    auto give = [&] {
        slow.encoder.encode(pattern.frame(static_cast<uint64_t>(given), given, 30));
        ++given;
    };
    give();
    for (size_t n = 1; n < kEncoded; ++n) {
        ASSERT_TRUE(slow.waitHeld(n));
        for (int k = 0; k < steps[n % 3]; ++k) give();
        slow.release();
    }
    ASSERT_TRUE(slow.waitHeld(kEncoded));

    std::lock_guard lock(slow.mutex);
    std::vector<uint64_t> keyPts;
    for (const EncodedFrame& f : slow.frames)
        if (f.keyframe) keyPts.push_back(f.ptsMicros);
    std::string shown;
    for (uint64_t pts : keyPts) shown += std::to_string(pts) + " ";
    ASSERT_GE(keyPts.size(), 4u) << shown;
    for (size_t i = 1; i < keyPts.size(); ++i) {
        EXPECT_LE(keyPts[i] - keyPts[i - 1], 2'000'000u) << "keyframes at " << shown;
        // Not every frame: the last one within the 2 s.
        EXPECT_GE(keyPts[i] - keyPts[i - 1], 1'500'000u) << "keyframes at " << shown;
    }
}

// Polls for `time`: true when the collector got more than `count` frames.
bool moreThan(Collector& out, size_t count, std::chrono::milliseconds time = 300ms) {
    return out.waitFor(count + 1, time);
}

TEST(H264Encoder, AStillPictureGetsKeyframesOnRequestAndNothingElse) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(320, 240, 30, 500000, out, nullptr, &clock);
    Pattern pattern(320, 240);

    // Before the first frame, requests and quality changes produce nothing.
    encoder->requestKeyframe();
    testing::internal::CaptureStderr();
    encoder->updateQuality(30, 400000);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moreThan(out, 0));

    auto micros = [](int i) { return int64_t{i} * 33333; };
    feed(*encoder, out, pattern, 0, 5, micros, 1000000);
    // The source goes quiet. Idle time produces nothing, not even the
    // periodic keyframe.
    clock.micros = 3000000;
    EXPECT_FALSE(moreThan(out, 5));

    // Three requests, one keyframe: the last picture again, at the current time.
    encoder->requestKeyframe();
    encoder->requestKeyframe();
    encoder->requestKeyframe();
    ASSERT_TRUE(out.waitFor(6));
    EXPECT_FALSE(moreThan(out, 6));
    clock.micros = 4000000;
    testing::internal::CaptureStderr();
    encoder->updateQuality(60, 2000000);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.waitFor(7));
    EXPECT_FALSE(moreThan(out, 7));

    // A change 1.4 s after the last keyframe is a delta frame; one more than
    // 2 s after it, following a pause, is a keyframe.
    feed(
        *encoder, out, pattern, 5, 1, [](int) { return 5500000; }, 1000000);
    feed(
        *encoder, out, pattern, 6, 1, [](int) { return 6200000; }, 1000000);
    feed(
        *encoder, out, pattern, 7, 1, [](int) { return 6216667; }, 1000000);
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 5, 6, 8}));
    std::lock_guard lock(out.mutex);
    ASSERT_EQ(out.frames.size(), 10u);
    // Re-encoded pictures: the last frame's pts plus the time since it was given.
    const uint64_t pts[] = {0,       33333,   66666,   99999,   133332,
                            3133332, 4133332, 5500000, 6200000, 6216667};
    for (size_t i = 0; i < out.frames.size(); ++i) EXPECT_EQ(out.frames[i].ptsMicros, pts[i]) << i;
    for (int k : {5, 6}) EXPECT_TRUE(out.frames[k].avcC) << k;
    Probe p = probe(out.frames);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(p.pictTypes.size(), 10u);
    EXPECT_EQ(p.keyframes, (std::vector<int>{0, 5, 6, 8}));
}

// After a display switch the old picture is never encoded again: a request
// waits for the new stream's first frame, which comes out as a keyframe.
TEST(H264Encoder, ANewPictureDropsTheOldOneAndStartsWithAKeyframe) {
    Collector out;
    TestClock clock;
    auto encoder = startedEncoder(320, 240, 30, 500000, out, nullptr, &clock);
    Pattern pattern(320, 240);
    auto micros = [](int i) { return int64_t{i} * 33333; };
    feed(*encoder, out, pattern, 0, 3, micros, 1000000);
    encoder->startNewPicture();
    encoder->requestKeyframe();
    // The old picture would come again within 100 ms; it must not.
    EXPECT_FALSE(moreThan(out, 3));
    feed(
        *encoder, out, pattern, 3, 2, [](int i) { return int64_t{i} * 33333 + 500000; }, 1000000);
    EXPECT_EQ(out.keyframes(), (std::vector<int>{0, 3}));
    EXPECT_FALSE(moreThan(out, 5));
}

// A moving picture that needs every bit a tier offers: fresh noise each
// frame, so no frame can be predicted from the one before.
struct NoisePicture {
    NoisePicture(int32_t width, int32_t height)
        : width(width), height(height), pool(width, height, 4) {}
    VideoFramePtr frame(int64_t ptsMicros) {
        auto buffer = pool.acquire();
        for (int32_t row = 0; row < height; ++row)
            for (int32_t x = 0; x < width; ++x)
                buffer->y()[row * buffer->strideY + x] = static_cast<uint8_t>(64 + next() % 128);
        for (int32_t row = 0; row < height / 2; ++row)
            for (int32_t x = 0; x < width; ++x)
                buffer->uv()[row * buffer->strideUV + x] = static_cast<uint8_t>(112 + next() % 32);
        return makeFrame(std::move(buffer), ptsMicros, 1000000);
    }
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 24;
    }
    int32_t width, height;
    FramePool pool;
    uint32_t state = 12345;
};

TEST(H264Encoder, EachTierHoldsItsBitRateWhateverRateTheSourceDelivers) {
    struct Case {
        uint8_t tier;
        int sourceFps;
    };
    const Case cases[] = {{0, 60}, {0, 30}, {1, 60}, {1, 30}, {2, 60}, {2, 30}};
    constexpr int kWarmupSeconds = 1, kMeasuredSeconds = 3;
    for (const Case& c : cases) {
        const QualityTier& tier = *Quality::tier(c.tier);
        SCOPED_TRACE("tier " + std::to_string(c.tier) + " fed " + std::to_string(c.sourceFps) +
                     " fps");
        Collector out;
        // Opened with the server's default settings; the client then picks a tier.
        auto encoder = startedEncoder(640, 360, 30, 8000000, out);
        testing::internal::CaptureStderr();
        encoder->updateQuality(tier.fps, tier.bitrate);
        testing::internal::GetCapturedStderr();
        NoisePicture picture(640, 360);
        const int total = (kWarmupSeconds + kMeasuredSeconds) * c.sourceFps;
        size_t measuredBytes = 0;
        for (int i = 0; i < total; ++i) {
            size_t expected = out.count() + 1;
            encoder->encode(picture.frame(int64_t{i} * 1000000 / c.sourceFps));
            ASSERT_TRUE(out.waitFor(expected)) << "frame " << i;
            if (i < kWarmupSeconds * c.sourceFps) continue;
            std::lock_guard lock(out.mutex);
            measuredBytes += out.frames.back().nals().size();
        }
        encoder->stop();
        const double bitsPerSecond = static_cast<double>(measuredBytes) * 8 / kMeasuredSeconds;
        const double target = static_cast<double>(tier.bitrate);
        EXPECT_GT(bitsPerSecond, target * 0.85);
        EXPECT_LT(bitsPerSecond, target * 1.15);
        std::printf("tier %u fed %d fps: %.2f of %.2f Mbit/s\n", c.tier, c.sourceFps,
                    bitsPerSecond / 1e6, target / 1e6);
    }
}

TEST(H264Encoder, MayBeReleasedFromItsOwnCallback) {
    Pattern pattern(64, 64);
    auto encoder = std::make_shared<H264Encoder>(64, 64, 30, 200000);
    testing::internal::CaptureStderr();
    auto started = encoder->start();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    std::promise<void> done;
    std::mutex mutex;
    std::shared_ptr<H264Encoder> holder = encoder;
    encoder->setOnEncoded([&](EncodedFrame) {
        std::shared_ptr<H264Encoder> last;
        {
            std::lock_guard lock(mutex);
            last = std::move(holder);
        }
        if (last) {
            last.reset();  // destroys the encoder on its own thread
            done.set_value();
        }
    });
    encoder->encode(pattern.frame(0, 0, 30));
    encoder.reset();
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);  // the detached thread closes x264 and ends
}

}  // namespace
