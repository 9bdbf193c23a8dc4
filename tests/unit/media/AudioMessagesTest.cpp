/*
 * Checks how AudioMessages::build turns an AudioBuffer into protocol messages: an audioCfg when
 * the format differs from the last one announced, then the samples as planar audio. What links one
 * call to the next is the signature, which the caller owns and passes by reference. Tests
 * therefore feed one sig through several runs to play a stream, or start it at kStereo48k to skip
 * the announcement. The run() helper returns the log text beside the messages, because an
 * unsupported format shows only there.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/Log.h"
#include "media/AudioMessages.h"

using AudioMessages::Message;
using VQP::Bytes;
using VQP::MsgType;

namespace {

// The rate fills the upper 32 bits, the channel count starts at bit 24 and the sample size at bit
// 16, so the low word is 0x02200001. If two formats shared a signature, a change between them
// would go unannounced.
constexpr uint64_t kStereo48k = (48000ull << 32) | (2ull << 24) | (32ull << 16) | 1;

Bytes floats(std::initializer_list<float> values) {
    Bytes out;
    for (float v : values) VQP::appendF32LE(out, v);
    return out;
}

// Distinct, recognisable samples: channel c, frame j -> c * 100000 + j.
Bytes ramp(int channel, size_t frames) {
    // The values used here are whole numbers far below 2^24, so a float holds them exactly:
    // channel 1, frame 1023 gives 101023.
    Bytes out;
    for (size_t j = 0; j < frames; ++j) VQP::appendF32LE(out, float(channel * 100000 + int(j)));
    return out;
}

// Everything but the layout comes from AudioFormat's defaults, which the tests rely on being 48000
// Hz, two channels and 32-bit float.
AudioFormat stereo(bool planar) {
    AudioFormat f;
    f.nonInterleaved = planar;
    return f;
}

AudioFormat mono() {
    AudioFormat f;
    f.channels = 1;
    return f;
}

AudioBuffer withBuffers(std::optional<AudioFormat> format, std::vector<Bytes> data) {
    AudioBuffer b;
    b.format = format;
    // A buffer counts as having data even when its bytes are empty. The tests for null data clear
    // hasData afterwards, which keeps the two cases apart.
    for (auto& d : data) b.buffers.push_back({std::move(d), true});
    return b;
}

// Runs build() with standard error captured, so the log lines can be checked;
// each run starts with a fresh log throttle, so a repeated line is never folded.
struct Outcome {
    std::vector<Message> messages;
    std::string log;
};

Outcome run(const AudioBuffer& buffer, uint64_t& sig) {
    vqLogResetThrottle();
    testing::internal::CaptureStderr();
    // build() has to run between the two capture calls, as it does in this initializer.
    // GetCapturedStderr also ends the capture, which must happen before the next run can begin
    // one.
    Outcome r{AudioMessages::build(buffer, sig), ""};
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit. Counting "\n" this way gives the number of
    // log lines, which lets a test show that nothing else was logged.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(AudioMessages, FirstPlanarBufferAnnouncesFormatOnceThenOnlyAudio) {
    uint64_t sig = 0;
    AudioBuffer b = withBuffers(stereo(true), {ramp(0, 1024), ramp(1, 1024)});

    Outcome first = run(b, sig);
    ASSERT_EQ(first.messages.size(), 2u);
    EXPECT_EQ(first.messages[0].type, MsgType::audioCfg);
    // 48000 is 0xBB80, sent as four bytes with the highest first; then come 2 channels, 0x20 for
    // 32 bits and 1 for float.
    EXPECT_EQ(first.messages[0].payload, (Bytes{0x00, 0x00, 0xBB, 0x80, 0x02, 0x20, 0x01}));
    EXPECT_EQ(first.messages[1].type, MsgType::audio);
    // Two channels of 1024 samples at 4 bytes each.
    ASSERT_EQ(first.messages[1].payload.size(), 8192u);
    Bytes expected = ramp(0, 1024);
    Bytes right = ramp(1, 1024);
    expected.insert(expected.end(), right.begin(), right.end());
    EXPECT_EQ(first.messages[1].payload, expected);
    EXPECT_EQ(sig, kStereo48k);
    EXPECT_EQ(count(first.log, "] audioCfg 48000Hz × 2ch × 32bit float=true\n"), 1u);

    // The first run left its signature in sig, so the same format now brings neither an audioCfg
    // nor a log line.
    Outcome second = run(b, sig);
    ASSERT_EQ(second.messages.size(), 1u);
    EXPECT_EQ(second.messages[0].type, MsgType::audio);
    EXPECT_EQ(second.messages[0].payload, expected);
    EXPECT_EQ(second.log, "");
}

TEST(AudioMessages, InterleavedStereoBecomesPlanarWholeFramesOnly) {
    struct Case {
        const char* name;
        Bytes input;
        std::optional<Bytes> payload;  // nothing: no AUDIO
    };
    Bytes six = floats({1, -1, 2, -2, 3, -3});
    // A stereo frame takes 8 bytes, so 20 bytes hold two frames with 4 bytes over, and 7 bytes
    // hold none. Without a whole frame there is no message at all, rather than an empty one.
    Bytes twenty(six.begin(), six.begin() + 20);
    Bytes seven(six.begin(), six.begin() + 7);
    const Case cases[] = {
        {"three frames", six, floats({1, 2, 3, -1, -2, -3})},
        {"20 bytes: trailing half frame ignored", twenty, floats({1, 2, -1, -2})},
        {"one frame", floats({0.5f, -0.25f}), floats({0.5f, -0.25f})},
        {"under 8 bytes", seven, std::nullopt},
        {"empty", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t sig = kStereo48k;  // already announced
        Outcome r = run(withBuffers(stereo(false), {c.input}), sig);
        if (!c.payload) {
            EXPECT_TRUE(r.messages.empty());
            continue;
        }
        ASSERT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(r.messages[0].type, MsgType::audio);
        EXPECT_EQ(r.messages[0].payload, *c.payload);
    }
}

TEST(AudioMessages, PlanarUsesTheShorterChannelLength) {
    uint64_t sig = kStereo48k;
    Bytes left(4096), right(4000);
    // Each channel gets its own pattern, starting with 0 on the left and 1 on the right, so
    // swapped channels would fail the comparison.
    for (size_t i = 0; i < left.size(); ++i) left[i] = uint8_t(i * 7);
    for (size_t i = 0; i < right.size(); ++i) right[i] = uint8_t(i * 13 + 1);
    Outcome r = run(withBuffers(stereo(true), {left, right}), sig);
    ASSERT_EQ(r.messages.size(), 1u);
    // The left channel loses its last 96 bytes so that both halves have 4000. The payload carries
    // no channel length, so unequal halves would hide where the right channel starts.
    Bytes expected(left.begin(), left.begin() + 4000);
    expected.insert(expected.end(), right.begin(), right.end());
    EXPECT_EQ(r.messages[0].payload, expected);
}

TEST(AudioMessages, FormatChangesAreAnnouncedBeforeTheirAudio) {
    uint64_t sig = 0;
    // Run only for its effect on sig: stereo is now announced, which makes the mono buffer below a
    // change.
    run(withBuffers(stereo(false), {floats({1, 2})}), sig);
    ASSERT_EQ(sig, kStereo48k);

    Outcome toMono = run(withBuffers(mono(), {floats({7, 8, 9})}), sig);
    ASSERT_EQ(toMono.messages.size(), 2u);
    EXPECT_EQ(toMono.messages[0].type, MsgType::audioCfg);
    EXPECT_EQ(toMono.messages[0].payload, (Bytes{0x00, 0x00, 0xBB, 0x80, 0x01, 0x20, 0x01}));
    EXPECT_EQ(toMono.messages[1].payload, floats({7, 8, 9}));
    EXPECT_NE(toMono.log.find("] audioCfg 48000Hz × 1ch × 32bit float=true\n"), std::string::npos);

    // Another rate: fraction dropped, announced again.
    AudioFormat f = stereo(false);
    f.sampleRate = 44100.9;
    Outcome rate = run(withBuffers(f, {floats({1, 2})}), sig);
    ASSERT_EQ(rate.messages.size(), 2u);
    EXPECT_EQ(rate.messages[0].payload, (Bytes{0x00, 0x00, 0xAC, 0x44, 0x02, 0x20, 0x01}));
    // The low part, 0x200001, is 32 at bit 16 plus the final 1, the same as at 48000 Hz; only the
    // upper word tells the two rates apart.
    EXPECT_EQ(sig, (44100ull << 32) | (2ull << 24) | 0x200001);
    EXPECT_NE(rate.log.find("] audioCfg 44100Hz × 2ch × 32bit float=true\n"), std::string::npos);

    // The largest rate the field holds is still usable.
    f.sampleRate = 4294967295.0;
    // 4294967295 is 2^32 - 1 and fills all four rate bytes. One more does not fit, and the next
    // test expects 4294967296 to be refused.
    Outcome top = run(withBuffers(f, {floats({1, 2})}), sig);
    ASSERT_EQ(top.messages.size(), 2u);
    EXPECT_EQ(top.messages[0].payload, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x20, 0x01}));
}

TEST(AudioMessages, UnsupportedFormatsAreLoggedAndDroppedEveryTime) {
    auto fmt = [](double sr, uint32_t ch, uint32_t bits, bool isFloat) {
        AudioFormat f;
        f.sampleRate = sr;
        f.channels = ch;
        f.bitsPerChannel = bits;
        f.isFloat = isFloat;
        return f;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        AudioFormat format;
        const char* line;
    };
    // Converting NaN, infinity, -1 or 2^32 to a 32-bit unsigned integer is undefined in C++, so
    // the rate has to be checked before a signature is made from it.
    const Case cases[] = {
        {fmt(48000, 2, 16, false), "audio: unsupported ASBD sr=48000 ch=2 bits=16 float=false"},
        {fmt(48000, 3, 32, true), "audio: unsupported ASBD sr=48000 ch=3 bits=32 float=true"},
        {fmt(48000, 0, 32, true), "audio: unsupported ASBD sr=48000 ch=0 bits=32 float=true"},
        {fmt(48000, 2, 32, false), "audio: unsupported ASBD sr=48000 ch=2 bits=32 float=false"},
        {fmt(48000, 1, 64, true), "audio: unsupported ASBD sr=48000 ch=1 bits=64 float=true"},
        {fmt(nan, 2, 32, true), "audio: unsupported ASBD sr=nan ch=2 bits=32 float=true"},
        {fmt(inf, 2, 32, true), "audio: unsupported ASBD sr=inf ch=2 bits=32 float=true"},
        {fmt(-1, 2, 32, true), "audio: unsupported ASBD sr=-1 ch=2 bits=32 float=true"},
        {fmt(4294967296.0, 2, 32, true),
         "audio: unsupported ASBD sr=4294967296 ch=2 bits=32 float=true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        uint64_t sig = 0;
        AudioBuffer b = withBuffers(c.format, {floats({1, 2, 3, 4})});
        // The second pass shows that a refusal is not remembered: the same buffer is logged and
        // dropped again.
        for (int i = 0; i < 2; ++i) {
            Outcome r = run(b, sig);
            EXPECT_TRUE(r.messages.empty());
            EXPECT_EQ(count(r.log, std::string("] ") + c.line + "\n"), 1u) << r.log;
            EXPECT_EQ(count(r.log, "\n"), 1u);
        }
        // A refused format must not count as announced, so sig keeps its starting value.
        EXPECT_EQ(sig, 0u);
    }
}

TEST(AudioMessages, MonoPayloadIsTheFirstBufferAsItIs) {
    uint64_t sig = 0;
    // Mono is not cut into frames: an empty buffer still gives an audio message with an empty
    // payload, where stereo would give none.
    Outcome empty = run(withBuffers(mono(), {Bytes{}}), sig);
    ASSERT_EQ(empty.messages.size(), 2u);
    EXPECT_EQ(empty.messages[1].type, MsgType::audio);
    EXPECT_TRUE(empty.messages[1].payload.empty());

    // Six bytes are one and a half float samples, yet they pass uncut, and the second buffer is
    // ignored. The run above announced the format, so audio is the only message.
    Bytes odd = {1, 2, 3, 4, 5, 6};
    Outcome r = run(withBuffers(mono(), {odd, Bytes{9, 9}}), sig);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].payload, odd);
}

TEST(AudioMessages, MissingFormatIsDroppedSilently) {
    uint64_t sig = 0;
    Outcome r = run(withBuffers(std::nullopt, {floats({1, 2})}), sig);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.log, "");
    EXPECT_EQ(sig, 0u);
}

// A buffer that fails after its format was announced keeps that announcement:
// the next good buffer of the same format is sent without a second AUDIO_CFG.
TEST(AudioMessages, UnusableBuffersKeepTheAnnouncedFormat) {
    AudioBuffer noList = withBuffers(stereo(true), {});
    noList.hasBufferList = false;
    // This buffer and the two after it keep their bytes and lose only hasData, so build() has to
    // go by the flag and not by the size.
    AudioBuffer nullMono = withBuffers(mono(), {floats({1})});
    nullMono.buffers[0].hasData = false;
    AudioBuffer nullInterleaved = withBuffers(stereo(false), {floats({1, 2})});
    nullInterleaved.buffers[0].hasData = false;
    AudioBuffer nullPlanar = withBuffers(stereo(true), {floats({1}), floats({2})});
    nullPlanar.buffers[1].hasData = false;

    struct Case {
        const char* name;
        AudioBuffer buffer;
        const char* log;  // besides the audioCfg line
    };
    // A planar buffer count that differs from the channel count is the one failure here that logs
    // its reason. Rows with a null log are dropped silently.
    const Case cases[] = {
        {"no buffer list", noList, nullptr},
        {"mono without buffers", withBuffers(mono(), {}), nullptr},
        {"mono null data", nullMono, nullptr},
        {"interleaved without buffers", withBuffers(stereo(false), {}), nullptr},
        {"interleaved null data", nullInterleaved, nullptr},
        {"planar channel without data", nullPlanar, nullptr},
        {"planar empty channel", withBuffers(stereo(true), {floats({1, 2}), Bytes{}}), nullptr},
        {"planar one buffer", withBuffers(stereo(true), {floats({1})}),
         "] audio: planar but bufs.count=1 != ch=2 — drop\n"},
        {"planar three buffers", withBuffers(stereo(true), {floats({1}), floats({2}), floats({3})}),
         "] audio: planar but bufs.count=3 != ch=2 — drop\n"},
        {"planar no buffers", withBuffers(stereo(true), {}),
         "] audio: planar but bufs.count=0 != ch=2 — drop\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same AUDIO_CFG line in every case: each starts clear of the
        // log's flood control, which would hold back repeats within a second.
        vqLogFlush();
        uint64_t sig = 0;
        Outcome bad = run(c.buffer, sig);
        // The audioCfg goes out although no audio can follow it: a supported format is announced
        // even when the data turns out to be unusable.
        ASSERT_EQ(bad.messages.size(), 1u);
        EXPECT_EQ(bad.messages[0].type, MsgType::audioCfg);
        // The announcement repeats in every case, so the log's flood control
        // may hold it back; the drop line is what this case is about.
        EXPECT_EQ(count(bad.log, "\n") - count(bad.log, "] audioCfg "), c.log ? 1u : 0u) << bad.log;
        if (c.log) {
            EXPECT_EQ(count(bad.log, c.log), 1u) << bad.log;
        }

        // Two buffers suit planar stereo. Mono and interleaved stereo carry everything in one, so
        // the second is removed for them.
        AudioBuffer good = withBuffers(c.buffer.format, {floats({1, 2}), floats({3, 4})});
        if (c.buffer.format->channels == 1 || !c.buffer.format->nonInterleaved) {
            good.buffers.resize(1);
        }
        Outcome next = run(good, sig);
        // A single message shows that sig survived the failed run; had it been rolled back, a
        // second audioCfg would come first.
        ASSERT_EQ(next.messages.size(), 1u);
        EXPECT_EQ(next.messages[0].type, MsgType::audio);
    }
}

TEST(AudioMessages, SignatureMatchesTheDocumentedLayout) {
    EXPECT_EQ(AudioMessages::signature(48000, 2), kStereo48k);
    // Rate 0 leaves the upper word empty and shows the rest alone: 1 at bit 24, 32 at bit 16 and
    // the final 1.
    EXPECT_EQ(AudioMessages::signature(0, 1), 0x1200001u);
    EXPECT_EQ(AudioMessages::configPayload(48000, 2),
              (Bytes{0x00, 0x00, 0xBB, 0x80, 0x02, 0x20, 0x01}));
}
