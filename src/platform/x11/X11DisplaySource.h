#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "media/DisplaySource.h"
#include "platform/x11/CaptureStats.h"

namespace x11 {
class X11CaptureStream;
}

// The X11 screen: RandR monitors as displays, each stream on an X connection
// and a thread of its own (see X11CaptureStream). Safe to call from any thread.
class X11DisplaySource : public DisplaySource {
public:
    struct Options {
        std::string displayName;  // empty: $DISPLAY
        bool useShm = true;       // false reads every picture with XGetImage
        bool useDamage = true;    // false grabs every frame, changed or not
    };

    X11DisplaySource();  // $DISPLAY, shared memory and damage tracking on
    explicit X11DisplaySource(Options options);
    ~X11DisplaySource() override;

    bool listDisplays(std::vector<Display>& out, std::string& error) override;
    bool startStream(const Display& display, const StreamConfig& config, FrameCallback onFrame,
                     StoppedCallback onStopped, std::string& error) override;
    void stopStream() override;
    bool updateFps(int64_t fps, std::string& error) override;

    // Counters of the current stream (zero without one).
    x11::CaptureStats stats() const;

private:
    Options options_;
    mutable std::mutex mutex_;
    std::unique_ptr<x11::X11CaptureStream> stream_;
};
