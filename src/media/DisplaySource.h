#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "media/VideoFrame.h"

// The screen the capturer reads from: a list of displays and a running frame
// stream for one of them. Implemented by the X11 adapter; faked in tests.
//
// Threading: every method may be called from any thread; listDisplays may run
// while a stream runs. The stream's callbacks run on the source's own thread
// and must not call back into the source.
class DisplaySource {
public:
    struct Display {
        std::string name;
        int32_t x = 0, y = 0;
        int32_t width = 0, height = 0;
        bool primary = false;
    };
    struct StreamConfig {
        int64_t width = 1920;  // output size; frames are scaled to it
        int64_t height = 1080;
        int64_t fps = 30;  // highest frame rate
    };
    // Frames arrive on the source's own thread, at most `fps` a second.
    using FrameCallback = std::function<void(VideoFramePtr)>;
    // Called at most once per stream, on the source's thread, when the stream
    // stops on its own (display gone, X error); never because of stopStream.
    using StoppedCallback = std::function<void(const std::string& error)>;

    virtual ~DisplaySource() = default;

    // The displays, primary first.
    virtual Expected<std::vector<Display>> listDisplays() = 0;
    // Starts streaming `display` (one of listDisplays' entries); one stream at
    // a time, so a running stream is stopped first. When it cannot start, no
    // callback is ever called.
    virtual Expected<void> startStream(const Display& display, const StreamConfig& config,
                                       FrameCallback onFrame, StoppedCallback onStopped) = 0;
    // Stops the stream, if any. When it returns, no callback runs any more and
    // the source holds no copy of the callbacks.
    virtual void stopStream() = 0;
    // Changes the rate of the running stream; fails without a stream or for a
    // rate the source cannot take.
    virtual Expected<void> updateFps(int64_t fps) = 0;
};
