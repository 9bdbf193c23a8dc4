#include "media/SilenceGate.h"

#include <algorithm>

namespace {

// Any bit set in any sample: +0.0 floats and 0 integers are all-zero bytes
// (-0.0 is not, and counts as sound; no source emits it for silence).
bool allZero(const AudioBuffer& buffer) {
    for (const auto& channel : buffer.buffers) {
        if (!channel.hasData) return false;
        if (std::any_of(channel.bytes.begin(), channel.bytes.end(),
                        [](uint8_t b) { return b != 0; }))
            return false;
    }
    return true;
}

// The buffer's length in microseconds; 0 when its format says nothing usable.
int64_t durationMicros(const AudioBuffer& buffer) {
    const AudioFormat& f = *buffer.format;
    if (f.sampleRate <= 0 || f.channels == 0 || f.bitsPerChannel < 8 || buffer.buffers.empty())
        return 0;
    const uint64_t bytesPerFrame =
        uint64_t{f.bitsPerChannel / 8} * (f.nonInterleaved ? 1 : f.channels);
    const uint64_t frames = buffer.buffers.front().bytes.size() / bytesPerFrame;
    return static_cast<int64_t>(static_cast<double>(frames) * 1e6 / f.sampleRate);
}

}  // namespace

bool SilenceGate::pass(const AudioBuffer& buffer) {
    if (!buffer.format || !buffer.hasBufferList || buffer.buffers.empty()) return true;
    if (!allZero(buffer)) {
        silentMicros_ = 0;
        return true;
    }
    const bool held = silentMicros_ >= kHoldMicros;
    silentMicros_ += durationMicros(buffer);
    return !held;
}
