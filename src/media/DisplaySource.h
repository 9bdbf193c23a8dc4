#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/VideoFrame.h"

// The screen the capturer reads from: a list of displays and a running frame
// stream for one of them. Implemented by the X11 adapter; faked in tests.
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
    // Called once if the stream stops on its own (display gone, X error).
    using StoppedCallback = std::function<void(const std::string& error)>;

    virtual ~DisplaySource() = default;

    // The displays, primary first. Returns false with `error` set on failure.
    virtual bool listDisplays(std::vector<Display>& out, std::string& error) = 0;
    // Starts streaming `display`; false with `error` set when it cannot.
    virtual bool startStream(const Display& display, const StreamConfig& config,
                             FrameCallback onFrame, StoppedCallback onStopped,
                             std::string& error) = 0;
    virtual void stopStream() = 0;
    // Changes the rate of the running stream; false with `error` set on failure.
    virtual bool updateFps(int64_t fps, std::string& error) = 0;
};
