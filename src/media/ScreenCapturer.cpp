/*
 * Runs one display stream with optional sound and hands frames, sound and stop notices to the
 * session's callbacks on a single serial queue. Each start bundles the callbacks into a Routes
 * object; the sources' callbacks only post to its queue, and the delivery there drops unusable
 * samples before passing them on. Control calls hold mutex_ throughout, and the Locked methods
 * expect it held already. What is on screen lives in a separately locked shared state, which
 * frames update and readers can outlive the capturer with.
 */
#include "media/ScreenCapturer.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/Log.h"

// What a start hands to the sources: the callbacks as they were at the start,
// and the queue they run on. The sources hold this, never the capturer, so a
// capturer released while frames are in flight is not kept alive or re-entered.
struct ScreenCapturer::Routes {
    std::shared_ptr<SerialQueue> queue;
    SampleCallback video;
    AudioSampleCallback audio;
    StoppedCallback stopped;
    std::shared_ptr<ShownState> shown;
    std::function<void()> newStream;
    // Capture queue only: whether this stream has delivered a frame.
    mutable bool delivered = false;

    void deliverVideo(VideoFramePtr frame) const {
        // An empty sample, or one without a picture, goes nowhere.
        if (!frame || !frame->y || !frame->uv || frame->width <= 0 || frame->height <= 0) return;
        // Runs ahead of the stream's first usable picture, so the receiver can prepare before that
        // frame arrives. Each start builds new Routes with delivered false, so a display switch
        // triggers it again.
        if (!std::exchange(delivered, true) && newStream) newStream();
        if (frame->shown.width > 0 && frame->shown.height > 0) {
            std::lock_guard lock(shown->mutex);
            // Empty after stop(): a frame still queued then must not bring the state back. The
            // lock is released before the video callback runs, so that callback may read shown().
            if (shown->value) {
                auto& display = shown->value->display;
                display.x = frame->shown.x;
                display.y = frame->shown.y;
                display.width = frame->shown.width;
                display.height = frame->shown.height;
            }
        }
        if (video) video(std::move(frame));
    }
    void deliverAudio(AudioBufferPtr buffer) const {
        if (!buffer) return;
        if (audio) audio(std::move(buffer));
    }
};

namespace {

bool fitsRate(int64_t value) {
    return value >= 1 && value <= std::numeric_limits<int32_t>::max();
}

// Needs a count of at least 1, as clamp is undefined when its upper bound is below its lower;
// callers reject an empty list first. With 2 displays, index 5 becomes 1 and -3 becomes 0.
int64_t clampIndex(int64_t index, size_t count) {
    return std::clamp<int64_t>(index, 0, static_cast<int64_t>(count) - 1);
}

}  // namespace

ScreenCapturer::ScreenCapturer(std::shared_ptr<DisplaySource> display,
                               std::shared_ptr<AudioSource> audio)
    : queue_(SerialQueue::withOwnThread("vq2.capture")),
      display_(std::move(display)),
      audio_(std::move(audio)) {}

ScreenCapturer::~ScreenCapturer() {
    std::lock_guard lock(mutex_);
    stopLocked();
}

Expected<void> ScreenCapturer::start(int64_t width, int64_t height, int64_t fps,
                                     int64_t displayIndex) {
    std::lock_guard lock(mutex_);
    return startLocked(width, height, fps, displayIndex);
}

// Call with mutex_ held. The requested values are stored before they are checked, so after a
// failed start the accessors return them and fallBack() tries again with them.
Expected<void> ScreenCapturer::startLocked(int64_t width, int64_t height, int64_t fps,
                                           int64_t displayIndex) {
    // A start while running would leave the earlier streams behind.
    stopLocked();
    width_ = width;
    height_ = height;
    fps_ = fps;
    displayIndex_ = displayIndex;

    // Frame sizes are 32-bit and the frame interval is 1/fps: values outside
    // that range cannot be configured.
    if (!fitsRate(fps)) return Failure{"frame rate out of range: " + std::to_string(fps)};
    if (!fitsRate(width) || !fitsRate(height))
        return Failure{"size out of range: " + std::to_string(width) + "x" +
                       std::to_string(height)};

    auto listed = display_->listDisplays();
    if (!listed) return Failure{listed.error()};
    const std::vector<DisplaySource::Display>& displays = *listed;
    if (displays.empty()) return Failure{"no display"};
    int64_t index = clampIndex(displayIndex, displays.size());

    auto routes = std::make_shared<const Routes>(
        Routes{queue_, onSample, onAudioSample, onStreamStopped, shown_, onNewStream});
    DisplaySource::StreamConfig config{width, height, fps};
    // Runs wherever the source calls it, so it only posts. The inner lambda is mutable so that the
    // frame can be moved out of it instead of copied.
    auto onFrame = [routes](VideoFramePtr frame) {
        routes->queue->post([routes, frame = std::move(frame)]() mutable {
            routes->deliverVideo(std::move(frame));
        });
    };
    auto onStopped = [routes](const std::string& why) {
        vqLog("capture stopped error=" + why);
        routes->queue->post([routes, why] {
            if (routes->stopped) routes->stopped(why);
        });
    };
    auto streaming =
        display_->startStream(displays[static_cast<size_t>(index)], config, onFrame, onStopped);
    // Nothing to undo here: sound has not been started yet, and stopLocked() has left running_
    // false.
    if (!streaming) return streaming;

    // Sound comes second and is optional: without a sound server the
    // picture still goes out.
    audioRunning_ = false;
    if (audio_) {
        auto onBuffer = [routes](AudioBufferPtr buffer) {
            routes->queue->post([routes, buffer = std::move(buffer)]() mutable {
                routes->deliverAudio(std::move(buffer));
            });
        };
        // A sound failure is logged, not returned; audioRunning_ stays false, so stopLocked() will
        // not stop a source that never started.
        if (auto started = audio_->start(onBuffer))
            audioRunning_ = true;
        else
            vqLog("capture audio unavailable: " + started.error());
    }

    running_ = true;
    // Replaces the requested index with the clamped one: asking for 7 with 2 displays reads back
    // as 1.
    displayIndex_ = index;
    {
        // Lock order is mutex_ first, then the shown state's mutex. Frame delivery takes only the
        // second, so it never waits for a start or stop in progress.
        std::lock_guard shownLock(shown_->mutex);
        shown_->value = Shown{displays[static_cast<size_t>(index)], width, height};
    }
    // The log counts displays from 1: index 0 of 2 prints as 1/2.
    vqLog("capture started display=" + std::to_string(index + 1) + "/" +
          std::to_string(displays.size()) + " " + std::to_string(width) + "x" +
          std::to_string(height) + "@" + std::to_string(fps) +
          (audioRunning_ ? " + audio 48kHz stereo" : " video only"));
    return {};
}

// Also clears the shown state, which stopLocked() leaves alone: during a display switch readers
// keep the previous value until the restart replaces it.
void ScreenCapturer::stop() {
    std::lock_guard lock(mutex_);
    stopLocked();
    std::lock_guard shownLock(shown_->mutex);
    shown_->value.reset();
}

// Call with mutex_ held; does nothing when not running, so repeated stops are harmless.
// audioRunning_ is true only if audio_ exists, which makes the unchecked call valid.
void ScreenCapturer::stopLocked() {
    if (!running_) return;
    if (audioRunning_) audio_->stop();
    audioRunning_ = false;
    display_->stopStream();
    running_ = false;
}

// Returns the index now in use, which may differ from the one asked for. Displays are listed
// before anything is stopped, so a failed listing leaves the current stream running.
Expected<int64_t> ScreenCapturer::switchDisplay(int64_t index) {
    std::lock_guard lock(mutex_);
    auto displays = display_->listDisplays();
    if (!displays) return Failure{displays.error()};
    // With no display to switch to, the current stream is left as it is and its index is reported
    // as a success.
    if (displays->empty()) return displayIndex_;
    int64_t target = clampIndex(index, displays->size());
    stopLocked();
    auto restarted = startLocked(width_, height_, fps_, target);
    if (restarted) return target;
    // The primary itself has just failed, so there is nothing further to fall back to.
    if (target == 0) return Failure{restarted.error()};
    // A picture of some display beats none: the primary's.
    vqLog("displaySelect failed " + restarted.error() + " \u2014 showing the primary display");
    if (auto primary = startLocked(width_, height_, fps_, 0); !primary)
        return Failure{primary.error()};
    return 0;
}

// Restarts on display 0 with the stored size and rate. Unlike switchDisplay(), it stops the stream
// before listing displays, so a failure leaves nothing running.
Expected<int64_t> ScreenCapturer::fallBack() {
    std::lock_guard lock(mutex_);
    stopLocked();
    if (auto restarted = startLocked(width_, height_, fps_, 0); !restarted)
        return Failure{restarted.error()};
    return 0;
}

void ScreenCapturer::updateFps(int64_t fps) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // An unusable rate is refused before it replaces the working one, so a
    // later display switch still restarts at a rate that works.
    if (!fitsRate(fps)) {
        vqLog("capture updateConfiguration failed: frame rate out of range: " +
              std::to_string(fps));
        return;
    }
    fps_ = fps;
    if (auto updated = display_->updateFps(fps))
        vqLog("capture fps → " + std::to_string(fps));
    else
        vqLog("capture updateConfiguration failed: " + updated.error());
}

int64_t ScreenCapturer::displayCount() {
    return displayCount(*display_);
}

// Needs no capturer and takes no capturer lock. A failed listing or an empty list counts as 1, so
// callers never see zero.
int64_t ScreenCapturer::displayCount(DisplaySource& source) {
    auto displays = source.listDisplays();
    if (!displays) return 1;
    return std::max<int64_t>(1, static_cast<int64_t>(displays->size()));
}

// This and the other getters on mutex_ wait while a start, stop or switch is in progress, so they
// don't see half-changed settings.
int64_t ScreenCapturer::width() const {
    std::lock_guard lock(mutex_);
    return width_;
}
int64_t ScreenCapturer::height() const {
    std::lock_guard lock(mutex_);
    return height_;
}
int64_t ScreenCapturer::fps() const {
    std::lock_guard lock(mutex_);
    return fps_;
}
int64_t ScreenCapturer::displayIndex() const {
    std::lock_guard lock(mutex_);
    return displayIndex_;
}
bool ScreenCapturer::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}
std::optional<ScreenCapturer::Shown> ScreenCapturer::shown() const {
    std::lock_guard lock(shown_->mutex);
    return shown_->value;
}
// The returned function holds the shared state, not the capturer, so it stays valid after the
// capturer is destroyed.
std::function<std::optional<ScreenCapturer::Shown>()> ScreenCapturer::shownReader() const {
    return [state = shown_]() -> std::optional<Shown> {
        std::lock_guard lock(state->mutex);
        return state->value;
    };
}
bool ScreenCapturer::hasAudio() const {
    std::lock_guard lock(mutex_);
    return audioRunning_;
}
