#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dispatch/TaskPool.h"
#include "media/H264Encoder.h"
#include "media/QualityTiers.h"
#include "media/ScreenCapturer.h"
#include "media/TestPatternSource.h"

class SystemAudioMute;

// The encoder as the frame sources see it. Frames arrive on the capture or
// test-pattern queue while the session queue may be clearing the encoder, so
// the hand-over is guarded here rather than read from the session.
class EncoderSlot {
public:
    void set(std::shared_ptr<H264Encoder> encoder) {
        std::lock_guard lock(mutex_);
        encoder_ = std::move(encoder);
    }
    // A new stream's pictures follow (see H264Encoder::startNewPicture).
    void startNewPicture() {
        std::lock_guard lock(mutex_);
        if (encoder_) encoder_->startNewPicture();
    }
    // Hands `frame` to the encoder, if there still is one; returns at once.
    void encode(VideoFramePtr frame) {
        std::lock_guard lock(mutex_);
        if (encoder_) encoder_->encode(std::move(frame));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<H264Encoder> encoder_;
};

// A session's media: session.local<MediaState>(), session queue only (the
// encoder slot and the quality chain aside, which are shared with other threads).
struct MediaState {
    bool started = false;  // startMedia has run
    bool stopped = false;  // clean-up has run: late frames are dropped
    std::shared_ptr<H264Encoder> encoder;
    std::shared_ptr<EncoderSlot> encoderSlot = std::make_shared<EncoderSlot>();
    std::shared_ptr<TestPatternSource> testSource;
    std::shared_ptr<ScreenCapturer> capture;
    CancelFlag captureStartTask;
    int64_t selectedDisplayIndex = 0;  // the display shown (or asked for, without a capture)
    std::chrono::steady_clock::time_point lastFallback{};
    uint64_t lastAudioSig = 0;
    std::shared_ptr<QualityChain> qualityChain = std::make_shared<QualityChain>();
    // Set while this session holds a speaker mute.
    SystemAudioMute* mutedSpeakers = nullptr;

    MediaState() = default;
    MediaState(const MediaState&) = delete;
    MediaState& operator=(const MediaState&) = delete;
    // Stops what was started and drops late frames; again, nothing happens.
    // The capture stops on `tasks` when given, else as its last reference goes.
    void stopAll(TaskPool* tasks);
    // A session released without its clean-up still stops what it started.
    ~MediaState();
};
