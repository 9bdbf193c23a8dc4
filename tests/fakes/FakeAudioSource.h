#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "media/AudioSource.h"

// A scripted sound source: start succeeds or fails as the test says, and the
// test pushes buffers into the running source. Thread-safe; the callback runs
// on the thread that calls emit.
class FakeAudioSource : public AudioSource {
public:
    void setStartError(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        startError_ = std::move(error);
    }

    Expected<void> start(BufferCallback onBuffer) override {
        std::lock_guard lock(mutex_);
        ++startCalls_;
        if (startError_) return Failure{*startError_};
        running_ = true;
        onBuffer_ = std::move(onBuffer);
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        ++stopCalls_;
        running_ = false;
        onBuffer_ = nullptr;
    }

    // Delivers `buffer` as the running source would; false when not running.
    bool emit(AudioBufferPtr buffer) {
        BufferCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = onBuffer_;
        }
        if (!callback) return false;
        callback(std::move(buffer));
        return true;
    }

    int startCalls() const {
        std::lock_guard lock(mutex_);
        return startCalls_;
    }
    int stopCalls() const {
        std::lock_guard lock(mutex_);
        return stopCalls_;
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> startError_;
    int startCalls_ = 0;
    int stopCalls_ = 0;
    bool running_ = false;
    BufferCallback onBuffer_;
};
