#pragma once

// Reading the server's media messages.
//
// VIDEO payload: bytes 0..7 are the presentation time in microseconds, unsigned big-endian:
// the time stamp the server's frame source put on the frame. The server does not relate it to
// the wall clock. On Linux screen capture stamps frames with CLOCK_MONOTONIC at grab time, so
// a client on the same host can subtract it from its own CLOCK_MONOTONIC to get the latency;
// the test pattern stamps frame n with n / fps seconds instead, which is not a clock.
// Byte 8 is 1 for a keyframe, 0 otherwise; the rest are NAL units each behind a 4-byte
// big-endian length (the avcC record of the preceding VIDEO_CFG states the length size).

#include <cstdint>
#include <optional>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

struct VideoFrame {
    uint64_t ptsMicros = 0;
    bool keyframe = false;
    VQP::ByteView nals;  // points into the payload given to parseVideo
};
Expected<VideoFrame> parseVideo(VQP::ByteView payload);

// VIDEO_CFG: 0x01, a 2-byte length n, then n bytes of avcC record. The result points into
// the payload.
Expected<VQP::ByteView> parseVideoConfig(VQP::ByteView payload);

struct AudioConfig {
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint8_t bitsPerSample = 0;
    bool isFloat = false;
    bool operator==(const AudioConfig&) const = default;
};
// Only what the client can record: 32-bit float, 1 or 2 channels, a non-zero rate.
Expected<AudioConfig> parseAudioConfig(VQP::ByteView payload);

struct DisplayInfo {
    uint8_t count = 0;
    uint8_t index = 0;
};
Expected<DisplayInfo> parseDisplayInfo(VQP::ByteView payload);

// The shape's raw byte; `shape` is empty for a value outside the catalogue.
struct CursorShapeMessage {
    uint8_t raw = 0;
    std::optional<VQP::CursorShape> shape;
};
Expected<CursorShapeMessage> parseCursorShape(VQP::ByteView payload);

// CLOCK_MONOTONIC in microseconds, the clock the server stamps grabbed frames with.
uint64_t monotonicMicros();

// Latency in microseconds when `ptsMicros` plausibly is a CLOCK_MONOTONIC stamp from this host
// (it lies at most 10 s before the arrival time and not after it); otherwise nothing. A
// test-pattern pts (frame index / fps) is far from the monotonic clock once the machine has
// been up for more than a few seconds.
std::optional<int64_t> latencyMicros(uint64_t ptsMicros, uint64_t arrivalMicros);

}  // namespace VQClient
