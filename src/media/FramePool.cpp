/*
 * Recycles NV12 picture buffers through shared pointers whose deleter puts the buffer back on the
 * free list. makeFrame keeps such a pointer as the frame's owner and retimeFrame copies it along
 * with the plane pointers, so a buffer comes back only after the last of these frames is gone. The
 * mutex covers the free list alone; created_ relies on acquire running on one thread at a time.
 */
#include "media/FramePool.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kStrideAlign = 32;

int32_t alignUp(int32_t value) {
    // A width of 1920 stays 1920, while 1921 becomes 1952.
    return (value + kStrideAlign - 1) / kStrideAlign * kStrideAlign;
}

}  // namespace

FramePool::FramePool(int32_t width, int32_t height, size_t capacity)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      capacity_(capacity),
      shared_(std::make_shared<Shared>()) {}

std::unique_ptr<FramePool::Buffer> FramePool::allocate() const {
    auto buffer = std::make_unique<Buffer>();
    buffer->width = width_;
    buffer->height = height_;
    buffer->strideY = alignUp(width_);
    // Odd sizes round the chroma plane up, as NV12 requires.
    buffer->strideUV = alignUp((width_ + 1) / 2 * 2);
    size_t lumaSize = static_cast<size_t>(buffer->strideY) * height_;
    size_t chromaSize = static_cast<size_t>(buffer->strideUV) * ((height_ + 1) / 2);
    buffer->bytes.assign(lumaSize + chromaSize, 128);
    std::memset(buffer->bytes.data(), 16, lumaSize);
    return buffer;
}

std::shared_ptr<FramePool::Buffer> FramePool::acquire() {
    std::unique_ptr<Buffer> buffer;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->free.empty()) {
            // A reused buffer still holds its previous picture; only newly allocated ones are
            // black.
            buffer = std::move(shared_->free.back());
            shared_->free.pop_back();
        }
    }
    if (!buffer) {
        if (created_ >= capacity_) return nullptr;
        buffer = allocate();
        ++created_;
    }
    // Held weakly so that a buffer in use does not keep the free list alive: once the pool is
    // gone, lock() fails and the deleter frees the buffer.
    std::weak_ptr<Shared> home = shared_;
    return std::shared_ptr<Buffer>(buffer.release(), [home](Buffer* released) {
        std::unique_ptr<Buffer> owned(released);
        if (auto shared = home.lock()) {
            std::lock_guard lock(shared->mutex);
            shared->free.push_back(std::move(owned));
        }
    });
}

VideoFramePtr makeFrame(std::shared_ptr<FramePool::Buffer> buffer, int64_t ptsValue,
                        int32_t ptsTimescale, ShownArea shown) {
    auto frame = std::make_shared<VideoFrame>();
    frame->width = buffer->width;
    frame->height = buffer->height;
    frame->y = buffer->y();
    frame->strideY = buffer->strideY;
    frame->uv = buffer->uv();
    frame->strideUV = buffer->strideUV;
    frame->ptsValue = ptsValue;
    frame->ptsTimescale = ptsTimescale;
    // Moved only after the reads above, since buffer is null from here on.
    frame->owner = std::move(buffer);
    frame->shown = shown;
    return frame;
}

VideoFramePtr retimeFrame(const VideoFrame& frame, int64_t ptsValue, int32_t ptsTimescale) {
    auto copy = std::make_shared<VideoFrame>(frame);
    copy->ptsValue = ptsValue;
    copy->ptsTimescale = ptsTimescale;
    return copy;
}
