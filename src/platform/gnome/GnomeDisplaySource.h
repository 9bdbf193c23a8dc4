#pragma once

#include <memory>
#include <mutex>

#include "media/DisplaySource.h"
#include "platform/gnome/MutterBus.h"
#include "platform/gnome/MutterDisplayConfig.h"

namespace gnome {

class MutterScreenCast;

// The GNOME Wayland screen: the compositor's monitors as displays (from a
// MutterDisplayConfig, which may be shared), each stream a screen-cast
// session of its own read through PipeWire (see MutterScreenCast). Safe to
// call from any thread but the bus thread; startStream and stopStream wait
// for the compositor.
class GnomeDisplaySource : public DisplaySource {
public:
    GnomeDisplaySource(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterDisplayConfig> config);
    ~GnomeDisplaySource() override;

    Expected<std::vector<Display>> listDisplays() override;
    Expected<void> startStream(const Display& display, const StreamConfig& config,
                               FrameCallback onFrame, StoppedCallback onStopped) override;
    void stopStream() override;
    Expected<void> updateFps(int64_t fps) override;

private:
    std::shared_ptr<MutterBus> bus_;
    std::shared_ptr<MutterDisplayConfig> config_;
    std::mutex mutex_;
    std::unique_ptr<MutterScreenCast> cast_;
};

}  // namespace gnome
