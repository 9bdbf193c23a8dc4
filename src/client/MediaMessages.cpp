/*
 * Checks the size of each media payload before reading its fields, and separately measures latency
 * on the monotonic clock. The results of parseVideo and parseVideoConfig point into the payload
 * instead of copying it, so the payload must outlive them. latencyMicros needs an arrival time
 * read from the same clock as monotonicMicros.
 */
#include "client/MediaMessages.h"

#include <time.h>

namespace VQClient {

Expected<VideoFrame> parseVideo(VQP::ByteView p) {
    if (p.size() < 9) return Expected<VideoFrame>::failure("video payload under 9B");
    VideoFrame frame;
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. Halves 1 and 5 give 4294967301.
    frame.ptsMicros = (uint64_t{VQP::u32BE(p, 0)} << 32) | VQP::u32BE(p, 4);
    frame.keyframe = p[8] != 0;
    frame.nals = p.subspan(9);
    return frame;
}

Expected<VQP::ByteView> parseVideoConfig(VQP::ByteView p) {
    using E = Expected<VQP::ByteView>;
    if (p.size() < 3) return E::failure("videoCfg payload under 3B");
    if (p[0] != 0x01) return E::failure("videoCfg does not start with 0x01");
    const size_t length = VQP::u16BE(p, 1);
    // The length must match exactly, so trailing bytes fail too: a 40-byte record needs a 43-byte
    // payload.
    if (p.size() != 3 + length) return E::failure("videoCfg record length does not match payload");
    return p.subspan(3, length);
}

Expected<AudioConfig> parseAudioConfig(VQP::ByteView p) {
    using E = Expected<AudioConfig>;
    if (p.size() != 7)
        return E::failure("audioCfg of " + std::to_string(p.size()) + "B, expected 7B");
    // Only the value 1 in byte 6 counts as float.
    AudioConfig c{VQP::u32BE(p, 0), p[4], p[5], p[6] == 1};
    if (c.sampleRate == 0) return E::failure("audioCfg with sample rate 0");
    if (c.channels != 1 && c.channels != 2)
        return E::failure("audioCfg with " + std::to_string(c.channels) + " channels");
    if (c.bitsPerSample != 32 || !c.isFloat) return E::failure("audioCfg not 32-bit float");
    return c;
}

Expected<DisplayInfo> parseDisplayInfo(VQP::ByteView p) {
    if (p.size() != 2) {
        return Expected<DisplayInfo>::failure("displayInfo of " + std::to_string(p.size()) +
                                              "B, expected 2B");
    }
    return DisplayInfo{p[0], p[1]};
}

Expected<CursorShapeMessage> parseCursorShape(VQP::ByteView p) {
    if (p.size() != 1) {
        return Expected<CursorShapeMessage>::failure("cursorShape of " + std::to_string(p.size()) +
                                                     "B, expected 1B");
    }
    // A value without a known shape is not a failure; the raw byte is still passed on.
    return CursorShapeMessage{p[0], VQP::cursorShapeFromRaw(p[0])};
}

uint64_t monotonicMicros() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::optional<int64_t> latencyMicros(uint64_t ptsMicros, uint64_t arrivalMicros) {
    constexpr uint64_t kPlausibleMicros = 10'000'000;
    // The order is tested first because the unsigned subtraction would wrap. A stamp of 5000000
    // arriving at 5020000 gives 20000, that is 20 ms.
    if (ptsMicros > arrivalMicros || arrivalMicros - ptsMicros > kPlausibleMicros)
        return std::nullopt;
    return static_cast<int64_t>(arrivalMicros - ptsMicros);
}

}  // namespace VQClient
