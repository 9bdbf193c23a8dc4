#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "dispatch/SerialQueue.h"
#include "dispatch/Timer.h"
#include "media/FramePool.h"
#include "media/VideoFrame.h"

// A synthetic video source for running without screen capture: paints the
// moving test pattern into NV12 frames at the configured size and rate.
// Time stamps count frames (frame n has pts n/fps), not the clock.
//
// Threads: drawing and `onSample` run on the source's own serial queue
// "vq2.test-pattern"; the receiver hops to wherever it needs to be. There is
// no stop: the owner cancels `timer()`, or releases the source, which ends
// its queue's thread (so release it off that queue, not from `onSample`).
class TestPatternSource {
public:
    using SampleCallback = std::function<void(VideoFramePtr)>;

    static constexpr std::chrono::milliseconds kFirstFrameDelay{100};
    // Frames in flight at once: one being drawn, one waiting in the encoder,
    // one being encoded, and slack for a slow consumer.
    static constexpr size_t kPoolSize = 4;
    // Largest side it draws; beyond it (or below 1) there are no buffers and
    // the timer runs without producing frames.
    static constexpr int64_t kMaxDimension = 16384;

    TestPatternSource(int64_t width, int64_t height, int64_t fps);
    ~TestPatternSource();

    TestPatternSource(const TestPatternSource&) = delete;
    TestPatternSource& operator=(const TestPatternSource&) = delete;

    // Set before start().
    void setOnSample(SampleCallback callback) { producer_->onSample = std::move(callback); }

    // Starts the frame timer (first frame after 100 ms, then every 1000/fps
    // ms) and logs "test-pattern source started WxH@fps". A frame rate of 0
    // or below, or above 2^31-1, has no period: start() logs one line and
    // returns false, and the source stays idle. Calling it again does nothing.
    bool start();

    // The running frame timer, for the owner to cancel; null before start().
    std::shared_ptr<Timer> timer() const { return timer_; }

    // The frame period for `fps` (integer milliseconds, at least 1).
    static std::chrono::milliseconds period(int64_t fps);

private:
    // What the timer draws with. The timer holds it weakly, and it never owns
    // the queue, so a tick that outlives the source cannot end the queue's
    // thread from inside that thread.
    struct Producer {
        int32_t fps = 0;
        std::unique_ptr<FramePool> pool;
        uint64_t frameIdx = 0;
        SampleCallback onSample;
        void tick();  // on the queue
    };

    const int64_t width_;
    const int64_t height_;
    const int64_t fps_;
    std::shared_ptr<SerialQueue> queue_;  // declared before timer_: outlives it
    std::shared_ptr<Timer> timer_;
    std::shared_ptr<Producer> producer_;
};
