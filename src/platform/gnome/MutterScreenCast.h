#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "media/DisplaySource.h"
#include "media/FramePool.h"
#include "platform/common/Nv12Converter.h"
#include "platform/gnome/MutterBus.h"
#include "platform/pipewire/PipeWireVideoStream.h"

namespace gnome {

// One monitor recorded through the compositor's ScreenCast service: a
// standalone screen-cast session with one monitor stream (the pointer not
// drawn in), read from PipeWire and converted to NV12 frames of the
// configured size. The compositor sends a picture only when it changed, at
// most at the negotiated rate, so a still screen costs nothing.
class MutterScreenCast {
public:
    // Blocks until the first PipeWire stream is connected (a few seconds at most).
    static Expected<std::unique_ptr<MutterScreenCast>> start(
        std::shared_ptr<MutterBus> bus, const std::string& connector,
        const DisplaySource::StreamConfig& config, DisplaySource::FrameCallback onFrame,
        DisplaySource::StoppedCallback onStopped);
    // Stops the session; when it returns no callback runs any more.
    ~MutterScreenCast();
    MutterScreenCast(const MutterScreenCast&) = delete;
    MutterScreenCast& operator=(const MutterScreenCast&) = delete;

    // Whether the stream ended on its own.
    bool ended() const;
    void setFps(int fps);

    static constexpr int kStreamWaitMs = 5000;
    // The highest rate asked of the compositor: a picture a millisecond.
    static constexpr int64_t kMaxFps = 1000;

private:
    MutterScreenCast() = default;
    Expected<void> open(const std::string& connector, const DisplaySource::StreamConfig& config);
    void onPicture(const pipewire::VideoPicture& picture);
    // Tells the stop callback once, unless a stop was asked for.
    void end(const std::string& why);

    std::shared_ptr<MutterBus> bus_;
    std::string connector_;
    std::string sessionPath_;
    unsigned closedSubscription_ = 0;
    unsigned addedSubscription_ = 0;
    std::unique_ptr<pipewire::PipeWireVideoStream> video_;
    DisplaySource::FrameCallback onFrame_;
    DisplaySource::StoppedCallback onStopped_;
    std::unique_ptr<FramePool> pool_;
    common::Nv12Converter converter_;  // PipeWire thread only
    // Never held while the PipeWire thread's lock is wanted: that thread
    // takes mutex_ for each picture.
    std::mutex videoMutex_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool ended_ = false;
    std::atomic<uint64_t> skipped_{0};  // pictures that found every buffer taken
};

}  // namespace gnome
