#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/Expected.h"
#include "dispatch/SerialQueue.h"
#include "media/AudioBuffer.h"
#include "media/AudioSource.h"
#include "media/DisplaySource.h"
#include "media/VideoFrame.h"

// Captures one display and the desktop's sound, and hands every video frame
// and every audio buffer to `onSample` / `onAudioSample` on its own serial
// queue "vq2.capture" (so the two callbacks never run at the same time and
// each sees its samples in delivery order).
//
// start, stop, switchDisplay, updateFps and displayCount block while the
// sources do their work; callers run them from tasks. They are serialized by
// a lock, so overlapping calls from different tasks take turns.
class ScreenCapturer {
public:
    using SampleCallback = std::function<void(VideoFramePtr)>;
    using AudioSampleCallback = std::function<void(AudioBufferPtr)>;
    using StoppedCallback = std::function<void(const std::string& why)>;

    // What the picture shows: a display (desktop units) in a picture of
    // width x height.
    struct Shown {
        DisplaySource::Display display;
        int64_t width = 0;
        int64_t height = 0;
    };

    // `audio` may be null: capture then runs with video only.
    ScreenCapturer(std::shared_ptr<DisplaySource> display, std::shared_ptr<AudioSource> audio);
    ~ScreenCapturer();  // stops a running capture

    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // Set before start and not changed afterwards.
    SampleCallback onSample;
    AudioSampleCallback onAudioSample;
    // Before the first frame of each stream, on the capture queue: the frames
    // after it show the stream's display, not the one before.
    std::function<void()> onNewStream;
    // A stream that stopped on its own (its display gone, a capture error),
    // once per stream, on the capture queue after the line saying why.
    StoppedCallback onStreamStopped;

    // Captures display `displayIndex` (clamped into the display list) at
    // width x height and at most fps frames a second, with audio when the
    // sound source starts. A running capture is stopped first.
    Expected<void> start(int64_t width, int64_t height, int64_t fps, int64_t displayIndex);
    // Stops the running capture, if any; never fails.
    void stop();
    // Restarts capture on display `index` (clamped) and gives the display
    // captured afterwards; with no display listed the capture stays as it is
    // and the current index comes back. When the display's stream cannot
    // start, the primary display is shown instead (one line): it fails only
    // when that cannot start either.
    Expected<int64_t> switchDisplay(int64_t index);
    // After a stream stopped on its own: the primary display again, as
    // listed now. Fails when it cannot start.
    Expected<int64_t> fallBack();
    // Changes the frame rate of the running capture; does nothing while idle.
    void updateFps(int64_t fps);

    // The number of displays, at least 1 (1 when they cannot be listed).
    int64_t displayCount();
    static int64_t displayCount(DisplaySource& source);

    SerialQueue& queue() { return *queue_; }

    // The values of the last start (as requested, until a start succeeds).
    int64_t width() const;
    int64_t height() const;
    int64_t fps() const;
    int64_t displayIndex() const;
    bool isRunning() const;
    bool hasAudio() const;
    // What the running stream shows, or the last stream until another starts;
    // nothing before the first start and after stop(). Never waits for a
    // start or switch in progress, so session queues may ask.
    std::optional<Shown> shown() const;
    // The same question for a holder that must not keep the capturer alive.
    std::function<std::optional<Shown>()> shownReader() const;

private:
    struct Routes;
    struct ShownState {
        mutable std::mutex mutex;
        std::optional<Shown> value;
    };

    Expected<void> startLocked(int64_t width, int64_t height, int64_t fps, int64_t displayIndex);
    void stopLocked();

    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<DisplaySource> display_;
    std::shared_ptr<AudioSource> audio_;

    mutable std::mutex mutex_;
    int64_t width_ = 1920;
    int64_t height_ = 1080;
    int64_t fps_ = 30;
    int64_t displayIndex_ = 0;
    bool running_ = false;  // a stream has been started and not stopped
    bool audioRunning_ = false;
    std::shared_ptr<ShownState> shown_ = std::make_shared<ShownState>();
};
