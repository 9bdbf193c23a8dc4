/*
 * Plays the capture side of a stream from memory. The test sets displays and errors first; the
 * code under test then lists, starts and stops, and each of those calls is recorded even when it
 * is told to fail. A successful start stores the two callbacks, which the emit methods call until
 * a stop clears them. One mutex guards the script, the records and the callbacks.
 */
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/DisplaySource.h"

// A scripted screen: the test sets the display list and the outcome of each
// call, and pushes frames or a stop of its own into the running stream.
// Thread-safe; callbacks run on the thread that calls emit*.
class FakeDisplaySource : public DisplaySource {
public:
    struct Start {
        Display display;
        StreamConfig config;
    };

    static Display display(std::string name, int32_t width = 1920, int32_t height = 1080,
                           bool primary = false) {
        Display d;
        d.name = std::move(name);
        d.width = width;
        d.height = height;
        d.primary = primary;
        return d;
    }

    // `count` displays named "D0", "D1", ..., the first one primary.
    void setDisplays(size_t count) {
        std::lock_guard lock(mutex_);
        // Replaces the earlier list. A count of 0 leaves no display, which listDisplays returns as
        // an empty list and not as an error.
        displays_.clear();
        for (size_t i = 0; i < count; ++i)
            displays_.push_back(display("D" + std::to_string(i), 1920, 1080, i == 0));
    }
    void setListError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        listError_ = std::move(error);
    }
    void setStartError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        startError_ = std::move(error);
    }
    // Starts of the display called `name` fail with `error`; others work.
    void setStartErrorFor(std::string name, std::string error) {
        std::lock_guard lock(mutex_);
        // A second call for the same name replaces its error. Entries stay for the life of the
        // object, so a display cannot be made to work again.
        startErrors_[std::move(name)] = std::move(error);
    }
    void setFpsError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        fpsError_ = std::move(error);
    }

    Expected<std::vector<Display>> listDisplays() override {
        std::lock_guard lock(mutex_);
        ++listCalls_;
        if (listError_) return Failure{*listError_};
        return displays_;
    }
    Expected<void> startStream(const Display& display, const StreamConfig& config,
                               FrameCallback onFrame, StoppedCallback onStopped) override {
        std::lock_guard lock(mutex_);
        // Recorded before the error checks, so failed attempts count as starts too. When both
        // kinds of error are set, the general one wins over the one for the display's name.
        starts_.push_back({display, config});
        if (startError_) return Failure{*startError_};
        if (auto found = startErrors_.find(display.name); found != startErrors_.end())
            return Failure{found->second};
        // Reached only on success: a failed start leaves the callbacks and the flag of an earlier
        // stream as they were.
        streaming_ = true;
        onFrame_ = std::move(onFrame);
        onStopped_ = std::move(onStopped);
        return {};
    }
    void stopStream() override {
        std::lock_guard lock(mutex_);
        ++stopCalls_;
        streaming_ = false;
        onFrame_ = nullptr;
        onStopped_ = nullptr;
    }
    Expected<void> updateFps(int64_t fps) override {
        std::lock_guard lock(mutex_);
        // A refused rate is recorded as well, so the list shows what was asked for, not what took
        // effect.
        fpsUpdates_.push_back(fps);
        if (fpsError_) return Failure{*fpsError_};
        return {};
    }

    // Delivers `frame` as the running stream would; false without a stream.
    bool emitFrame(VideoFramePtr frame) {
        FrameCallback callback;
        {
            std::lock_guard lock(mutex_);
            // Copied under the lock but called after it is released: the callback may then call
            // stopStream or startStream, which would deadlock on this non-recursive mutex. A stop
            // from another thread after the copy does not hold back this one call.
            callback = onFrame_;
        }
        if (!callback) return false;
        callback(std::move(frame));
        return true;
    }
    // The stream ends on its own; false without a stream.
    bool emitStopped(const std::string& error) {
        StoppedCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = onStopped_;
        }
        if (!callback) return false;
        // The callbacks and the streaming flag stay as they are until stopStream, so streaming()
        // is still true after this and a further emit still reaches the callbacks.
        callback(error);
        return true;
    }

    std::vector<Start> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<int64_t> fpsUpdates() const {
        std::lock_guard lock(mutex_);
        return fpsUpdates_;
    }
    int stopCalls() const {
        std::lock_guard lock(mutex_);
        return stopCalls_;
    }
    int listCalls() const {
        std::lock_guard lock(mutex_);
        return listCalls_;
    }
    bool streaming() const {
        std::lock_guard lock(mutex_);
        return streaming_;
    }

    // A valid NV12 frame of `width` x `height`, every sample `value`.
    static VideoFramePtr solidFrame(int32_t width, int32_t height, int64_t pts,
                                    uint8_t value = 0x80) {
        // One buffer holds both planes: full-height Y, then interleaved UV at half height, rounded
        // up for odd heights. A 4 x 3 frame takes 12 + 4 * 2 = 20 bytes, with UV starting at
        // offset 12.
        auto planes = std::make_shared<std::vector<uint8_t>>(
            static_cast<size_t>(width) * height + static_cast<size_t>(width) * ((height + 1) / 2),
            value);
        auto frame = std::make_shared<VideoFrame>();
        frame->width = width;
        frame->height = height;
        frame->y = planes->data();
        frame->strideY = width;
        frame->uv = planes->data() + static_cast<size_t>(width) * height;
        frame->strideUV = width;
        frame->ptsValue = pts;
        // Makes `pts` a count of microseconds: 1500000 is 1.5 seconds.
        frame->ptsTimescale = 1000000;
        // The plane pointers are raw, so the frame must hold the buffer they point into for as
        // long as it lives.
        frame->owner = planes;
        return frame;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Display> displays_;
    std::optional<std::string> listError_;
    std::optional<std::string> startError_;
    std::map<std::string, std::string> startErrors_;
    std::optional<std::string> fpsError_;
    std::vector<Start> starts_;
    std::vector<int64_t> fpsUpdates_;
    int stopCalls_ = 0;
    int listCalls_ = 0;
    bool streaming_ = false;
    FrameCallback onFrame_;
    StoppedCallback onStopped_;
};
