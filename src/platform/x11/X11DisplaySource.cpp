#include "platform/x11/X11DisplaySource.h"

#include <limits>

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

bool X11DisplaySource::listDisplays(std::vector<Display>& out, std::string& error) {
    out.clear();
    return screen_->monitors(out, error);
}

bool X11DisplaySource::startStream(const Display& display, const StreamConfig& config,
                                   FrameCallback onFrame, StoppedCallback onStopped,
                                   std::string& error) {
    std::lock_guard lock(mutex_);
    stream_.reset();
    x11::X11CaptureStream::Options streamOptions{options_.useShm, options_.useDamage};
    auto stream =
        x11::X11CaptureStream::open(options_.displayName, display, config, streamOptions, error);
    if (!stream) return false;
    stream->run(std::move(onFrame), std::move(onStopped));
    stream_ = std::move(stream);
    return true;
}

void X11DisplaySource::stopStream() {
    std::unique_ptr<x11::X11CaptureStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    stream.reset();
}

bool X11DisplaySource::updateFps(int64_t fps, std::string& error) {
    std::lock_guard lock(mutex_);
    if (!stream_ || stream_->ended()) {
        error = "no running stream";
        return false;
    }
    if (fps < 1 || fps > std::numeric_limits<int32_t>::max()) {
        error = "frame rate out of range: " + std::to_string(fps);
        return false;
    }
    stream_->setFps(fps);
    return true;
}

x11::CaptureStats X11DisplaySource::stats() const {
    std::lock_guard lock(mutex_);
    return stream_ ? stream_->stats() : x11::CaptureStats{};
}
