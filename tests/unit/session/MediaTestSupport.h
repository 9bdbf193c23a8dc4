#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "fakes/FakeAudioSource.h"
#include "fakes/FakeDisplaySource.h"
#include "fakes/FakeSpeakerRouting.h"
#include "services/SystemAudioMute.h"
#include "session/MediaEnvironment.h"

// A screen whose stream start waits until the test opens the gate, to catch a
// session cleaned up while its capture start is still under way.
class GatedDisplaySource : public FakeDisplaySource {
public:
    Expected<void> startStream(const Display& display, const StreamConfig& config,
                               FrameCallback onFrame, StoppedCallback onStopped) override {
        {
            std::unique_lock lock(gateMutex_);
            waiting_ = true;
            gate_.wait(lock, [this] { return open_; });
        }
        return FakeDisplaySource::startStream(display, config, std::move(onFrame),
                                              std::move(onStopped));
    }
    bool waiting() {
        std::lock_guard lock(gateMutex_);
        return waiting_;
    }
    void open() {
        std::lock_guard lock(gateMutex_);
        open_ = true;
        gate_.notify_all();
    }
    ~GatedDisplaySource() override { open(); }

private:
    std::mutex gateMutex_;
    std::condition_variable gate_;
    bool waiting_ = false;
    bool open_ = false;
};

// Pushes frames of `width` x `height` into a fake screen at about `fps` until
// stopped; pts on a microsecond scale.
class FramePump {
public:
    FramePump(std::shared_ptr<FakeDisplaySource> screen, int32_t width, int32_t height, int fps)
        : thread_([=, this] {
              int64_t n = 0;
              while (!stop_) {
                  screen->emitFrame(FakeDisplaySource::solidFrame(
                      width, height, n * 1000000 / fps, static_cast<uint8_t>(16 + n % 200)));
                  ++n;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1000 / fps));
              }
          }) {}
    ~FramePump() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 10 ms of 48 kHz interleaved stereo float samples.
inline AudioBufferPtr stereoBuffer(float value = 0.25f) {
    auto buffer = std::make_shared<AudioBuffer>();
    buffer->format = AudioFormat{};
    AudioBuffer::Channel channel;
    channel.bytes.resize(480 * 8);
    for (size_t i = 0; i < 480 * 2; ++i) std::memcpy(channel.bytes.data() + 4 * i, &value, 4);
    buffer->buffers.push_back(std::move(channel));
    return buffer;
}
