#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "media/DisplaySource.h"
#include "platform/x11/CaptureStats.h"

namespace x11 {
class X11CaptureStream;
class X11Screen;
}  // namespace x11

// The X11 screen: RandR monitors as displays (listed by an X11Screen, which
// may be shared), each stream on an X connection and a thread of its own (see
// X11CaptureStream). Safe to call from any thread.
class X11DisplaySource : public DisplaySource {
public:
    struct Options {
        std::string displayName;  // empty: $DISPLAY
        bool useShm = true;       // false reads every picture with XGetImage
        bool useDamage = true;    // false grabs every frame, changed or not
    };

    X11DisplaySource();  // $DISPLAY, shared memory and damage tracking on
    // Lists the monitors `screen` keeps (it must show options.displayName);
    // without one, the source keeps its own.
    explicit X11DisplaySource(Options options, std::shared_ptr<x11::X11Screen> screen = nullptr);
    ~X11DisplaySource() override;

    Expected<std::vector<Display>> listDisplays() override;
    Expected<void> startStream(const Display& display, const StreamConfig& config,
                               FrameCallback onFrame, StoppedCallback onStopped) override;
    void stopStream() override;
    Expected<void> updateFps(int64_t fps) override;

    // Counters of the current stream (zero without one).
    x11::CaptureStats stats() const;

private:
    Options options_;
    std::shared_ptr<x11::X11Screen> screen_;
    mutable std::mutex mutex_;
    std::unique_ptr<x11::X11CaptureStream> stream_;
};
