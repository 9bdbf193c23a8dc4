#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/VideoFrame.h"

// A small set of reusable NV12 buffers of one size, so a frame source does
// not allocate megabytes per frame. A buffer returns to the pool when the
// last frame that shares it is released, on whatever thread that happens;
// buffers may outlive the pool. acquire() is called from one thread at a time.
class FramePool {
public:
    struct Buffer {
        int32_t width = 0;
        int32_t height = 0;
        int32_t strideY = 0;
        int32_t strideUV = 0;
        std::vector<uint8_t> bytes;  // Y plane, then the interleaved CbCr plane
        uint8_t* y() { return bytes.data(); }
        uint8_t* uv() { return bytes.data() + static_cast<size_t>(strideY) * height; }
    };

    // Sizes of at least 1x1; new buffers are black (Y 16, CbCr 128).
    FramePool(int32_t width, int32_t height, size_t capacity);

    // A buffer to fill, or nothing while `capacity` buffers are in use.
    std::shared_ptr<Buffer> acquire();
    // Buffers allocated so far (never more than the capacity).
    size_t created() const { return created_; }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::unique_ptr<Buffer>> free;
    };

    std::unique_ptr<Buffer> allocate() const;

    int32_t width_;
    int32_t height_;
    size_t capacity_;
    size_t created_ = 0;
    std::shared_ptr<Shared> shared_;
};

// A frame showing `buffer`, which stays out of the pool until the frame and
// every frame retimed from it are released. `shown`: see VideoFrame::shown.
VideoFramePtr makeFrame(std::shared_ptr<FramePool::Buffer> buffer, int64_t ptsValue,
                        int32_t ptsTimescale, ShownArea shown = {});
// The same picture with another time stamp; shares the planes.
VideoFramePtr retimeFrame(const VideoFrame& frame, int64_t ptsValue, int32_t ptsTimescale);
