#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/Expected.h"

namespace pipewire {

// The byte order of a 32-bit pixel in memory; the fourth byte is alpha or unused.
enum class PixelOrder { bgrx, bgra, rgbx, rgba };

// One picture as the producer left it in a shared buffer; valid only during
// the callback that receives it.
struct VideoPicture {
    const uint8_t* pixels = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t height = 0;
    PixelOrder order = PixelOrder::bgrx;
    // When the producer made the picture, CLOCK_MONOTONIC in microseconds, if
    // its buffer says (the header's pts; 0 when it does not).
    int64_t producedMicros = 0;
};

// A consumer of one video node of the default PipeWire daemon, on a thread
// loop of its own. It takes raw 32-bit pictures in shared memory (no DMA-BUF)
// at the size the producer offers and at most `maxFps` a second, and hands
// over each buffer that carries a new picture; buffers without one (a
// producer's cursor-only updates) are skipped.
class PipeWireVideoStream {
public:
    using FrameCallback = std::function<void(const VideoPicture&)>;
    // At most once, when the stream fails or its node goes away; never because
    // of stop(). Nothing is logged here: the receiver writes the one line.
    using StoppedCallback = std::function<void(const std::string& error)>;

    // Connects to `nodeId`; callbacks run on the stream's thread.
    static Expected<std::unique_ptr<PipeWireVideoStream>> open(uint32_t nodeId, int maxFps,
                                                               FrameCallback onFrame,
                                                               StoppedCallback onStopped);
    ~PipeWireVideoStream();
    PipeWireVideoStream(const PipeWireVideoStream&) = delete;
    PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

    // When it returns, no callback runs any more and none is held.
    void stop();
    // Negotiates a new highest frame rate with the producer.
    void setMaxFps(int maxFps);

    struct Loop;

private:
    PipeWireVideoStream() = default;
    std::unique_ptr<Loop> loop_;
};

}  // namespace pipewire
