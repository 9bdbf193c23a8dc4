#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "media/SilenceGate.h"

namespace {

// 10 ms of interleaved float stereo at 48 kHz: silent, or with one sample set.
AudioBuffer tenMilliseconds(bool sound) {
    AudioBuffer buffer;
    buffer.format = AudioFormat{};
    buffer.buffers.push_back({std::vector<uint8_t>(480 * 2 * 4, 0)});
    if (sound) {
        const float sample = 0.001f;
        std::memcpy(buffer.buffers[0].bytes.data() + 4 * 300, &sample, sizeof sample);
    }
    return buffer;
}

// Runs a pattern of buffers ('s' sound, '0' silence) through one gate; the
// result marks each buffer sent 'y' or held back '.'.
std::string gated(const std::string& pattern) {
    SilenceGate gate;
    std::string sent;
    for (char c : pattern) sent += gate.pass(tenMilliseconds(c == 's')) ? 'y' : '.';
    return sent;
}

TEST(SilenceGate, HoldsBackSilenceThatOutlastsTheHoldAndLetsSoundThroughAtOnce) {
    const std::string fiftyZeros(50, '0');  // exactly the 500 ms hold
    struct Case {
        const char* what;
        std::string pattern;
        std::string sent;
    };
    const Case cases[] = {
        {"sound always goes out", "sssss", "yyyyy"},
        {"silence up to the hold goes out, then none", fiftyZeros + "000",
         std::string(50, 'y') + "..."},
        {"the first sound after long silence goes out", fiftyZeros + "00s0",
         std::string(50, 'y') + "..yy"},
        {"a short pause within sound goes out whole", "s" + std::string(30, '0') + "s",
         std::string(32, 'y')},
        {"a new silence gets the whole hold again", fiftyZeros + "0s" + fiftyZeros + "0",
         std::string(50, 'y') + ".y" + std::string(50, 'y') + "."},
    };
    for (const auto& c : cases) EXPECT_EQ(gated(c.pattern), c.sent) << c.what;
}

TEST(SilenceGate, PassesWhatItCannotRead) {
    SilenceGate gate;
    for (int i = 0; i < 60; ++i) (void)gate.pass(tenMilliseconds(false));
    ASSERT_FALSE(gate.pass(tenMilliseconds(false)));  // closed by silence
    AudioBuffer noFormat = tenMilliseconds(false);
    noFormat.format.reset();
    AudioBuffer noData = tenMilliseconds(false);
    noData.buffers[0].hasData = false;
    AudioBuffer noList;
    noList.format = AudioFormat{};
    noList.hasBufferList = false;
    for (const AudioBuffer* b : {&noFormat, &noData, &noList}) EXPECT_TRUE(gate.pass(*b));
}

}  // namespace
