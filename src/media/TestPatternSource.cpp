/*
 * Runs a repeating timer that paints frames from a fixed pool and hands them to a callback. The
 * pool and rate are put in the producer before the timer is created, because ticks read them on
 * the queue's thread. After the timer exists, start() no longer touches the producer.
 */
#include "media/TestPatternSource.h"

#include <limits>
#include <string>

#include "base/Log.h"
#include "media/TestPattern.h"

TestPatternSource::TestPatternSource(int64_t width, int64_t height, int64_t fps)
    : width_(width),
      height_(height),
      fps_(fps),
      queue_(SerialQueue::withOwnThread("vq2.test-pattern")),
      producer_(std::make_shared<Producer>()) {}

TestPatternSource::~TestPatternSource() {
    if (timer_) timer_->cancel();
}

std::chrono::milliseconds TestPatternSource::period(int64_t fps) {
    // Above 1000 fps the integer period would be 0, which no timer can run.
    int64_t ms = fps > 0 ? 1000 / fps : 0;
    // Integer division rounds down: 30 fps gives 33 ms and 60 fps gives 16 ms.
    return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

bool TestPatternSource::start() {
    // The timer doubles as the started flag, so a start refused for its rate can be tried again.
    if (timer_) return true;
    std::string size =
        std::to_string(width_) + "x" + std::to_string(height_) + "@" + std::to_string(fps_);
    // A frame rate is also each frame's time scale, a 32-bit field.
    if (fps_ <= 0 || fps_ > std::numeric_limits<int32_t>::max()) {
        vqLog("test-pattern source not started: invalid frame rate " + size);
        return false;
    }
    // A size outside the range does not fail the start: the pool stays null and each tick returns
    // at once.
    if (width_ >= 1 && width_ <= kMaxDimension && height_ >= 1 && height_ <= kMaxDimension)
        producer_->pool = std::make_unique<FramePool>(static_cast<int32_t>(width_),
                                                      static_cast<int32_t>(height_), kPoolSize);
    else
        vqLog("test-pattern source: no frame buffers for " + size);  // the timer runs idle

    producer_->fps = static_cast<int32_t>(fps_);
    std::weak_ptr<Producer> weak = producer_;
    timer_ = Timer::repeating(*queue_, kFirstFrameDelay, period(fps_), [weak] {
        if (auto producer = weak.lock()) producer->tick();
    });
    vqLog("test-pattern source started " + size);
    return true;
}

void TestPatternSource::Producer::tick() {
    if (!pool) return;
    auto buffer = pool->acquire();
    // The index is not advanced here, so skipped ticks leave no gap in the time stamps: after
    // frame 7 comes frame 8.
    if (!buffer) return;  // every buffer still in use: skip this frame
    TestPattern::draw(frameIdx, buffer->y(), buffer->strideY, buffer->uv(), buffer->strideUV,
                      buffer->width, buffer->height);
    auto frame = makeFrame(std::move(buffer), static_cast<int64_t>(frameIdx), fps);
    if (onSample) onSample(std::move(frame));
    ++frameIdx;
}
