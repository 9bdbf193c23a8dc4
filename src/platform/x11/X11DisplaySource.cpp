/*
 * Keeps at most one current capture stream, with mutex_ guarding which one it is. A start drops
 * the old stream before opening the next, so a failed open leaves none. Listing monitors goes to
 * the screen object and takes no lock here.
 */
#include "platform/x11/X11DisplaySource.h"

#include "media/StreamLimits.h"
#include "platform/x11/X11CaptureStream.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Screen.h"

X11DisplaySource::X11DisplaySource() : X11DisplaySource(Options{}) {}

X11DisplaySource::X11DisplaySource(Options options, std::shared_ptr<x11::X11Screen> screen)
    : options_(std::move(options)), screen_(std::move(screen)) {
    x11::initThreads();
    if (!screen_) screen_ = std::make_shared<x11::X11Screen>(options_.displayName);
}

X11DisplaySource::~X11DisplaySource() {
    stopStream();
}

Expected<std::vector<DisplaySource::Display>> X11DisplaySource::listDisplays() {
    return screen_->monitors();
}

Expected<void> X11DisplaySource::startStream(const Display& display, const StreamConfig& config,
                                             FrameCallback onFrame, StoppedCallback onStopped) {
    std::lock_guard lock(mutex_);
    stream_.reset();
    x11::X11CaptureStream::Options streamOptions{options_.useShm, options_.useDamage};
    auto stream = x11::X11CaptureStream::open(options_.displayName, display, config, streamOptions);
    if (!stream) return Failure{stream.error()};
    (*stream)->run(std::move(onFrame), std::move(onStopped));
    stream_ = *std::move(stream);
    return {};
}

void X11DisplaySource::stopStream() {
    // Moved out under the lock but destroyed after it, because destruction waits for the capture
    // thread: a callback there that calls stats() would need mutex_, and both threads would wait
    // forever.
    std::unique_ptr<x11::X11CaptureStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    stream.reset();
}

Expected<void> X11DisplaySource::updateFps(int64_t fps) {
    std::lock_guard lock(mutex_);
    // A stream that ended on its own stays in stream_ until the next start or stop, so a null
    // check alone is not enough.
    if (!stream_ || stream_->ended()) return Failure{"no running stream"};
    if (auto fits = checkFrameRate(fps, x11::X11CaptureStream::kMaxFps); !fits) return fits;
    stream_->setFps(fps);
    return {};
}

x11::CaptureStats X11DisplaySource::stats() const {
    std::lock_guard lock(mutex_);
    return stream_ ? stream_->stats() : x11::CaptureStats{};
}
