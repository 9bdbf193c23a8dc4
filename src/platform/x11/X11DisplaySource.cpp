#include "platform/x11/X11DisplaySource.h"

#include <limits>

#include "platform/x11/X11CaptureStream.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Monitors.h"

X11DisplaySource::X11DisplaySource() : X11DisplaySource(Options{}) {}

X11DisplaySource::X11DisplaySource(Options options) : options_(std::move(options)) {
    x11::initThreads();
}

X11DisplaySource::~X11DisplaySource() {
    stopStream();
}

bool X11DisplaySource::listDisplays(std::vector<Display>& out, std::string& error) {
    // A short connection of its own: listing may run beside a stream.
    const char* name = options_.displayName.empty() ? nullptr : options_.displayName.c_str();
    ::Display* display = XOpenDisplay(name);
    if (!display) {
        error = "cannot open X display " + options_.displayName;
        return false;
    }
    bool ok;
    {
        x11::ErrorWatch watch(display);
        ok = x11::listMonitors(display, out, error);
        if (auto failed = watch.take(); ok && failed) {
            ok = false;
            error = *failed;
        }
        if (ok && watch.connectionLost()) {
            ok = false;
            error = "X connection lost";
        }
        XCloseDisplay(display);
    }
    if (!ok) out.clear();
    return ok;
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
