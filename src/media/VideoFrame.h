#pragma once

#include <cstdint>
#include <memory>

// One captured or generated picture in NV12 (full Y plane, then interleaved
// CbCr at half resolution, video range), with its presentation time as a
// rational value/timescale. Frames are shared, never copied: `owner` keeps the
// planes alive (for example a pooled buffer) for as long as anyone holds them.
// The desktop area a picture shows, in desktop units.
struct ShownArea {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

struct VideoFrame {
    int32_t width = 0;
    int32_t height = 0;
    const uint8_t* y = nullptr;
    int32_t strideY = 0;
    const uint8_t* uv = nullptr;
    int32_t strideUV = 0;
    int64_t ptsValue = 0;
    int32_t ptsTimescale = 1;
    std::shared_ptr<const void> owner;
    // Set by a producer that follows a display as it moves or changes size
    // (0 x 0: the display as its stream started).
    ShownArea shown;
};

using VideoFramePtr = std::shared_ptr<const VideoFrame>;
