#pragma once

#include <memory>
#include <mutex>

#include "media/DisplaySource.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"

struct wl_shm;
struct zwlr_screencopy_manager_v1;

namespace wlroots {

class WlrScreencopyStream;

// The screen of a wlroots compositor: its outputs as displays (from a shared
// Outputs), each stream a WlrScreencopyStream on the connection's thread.
// Any thread but the connection's; startStream and stopStream wait for that
// thread, never for the compositor.
class WlrDisplaySource : public DisplaySource {
public:
    WlrDisplaySource(std::shared_ptr<wayland::WaylandConnection> connection,
                     std::shared_ptr<wayland::Outputs> outputs);
    ~WlrDisplaySource() override;

    Expected<std::vector<Display>> listDisplays() override;
    Expected<void> startStream(const Display& display, const StreamConfig& config,
                               FrameCallback onFrame, StoppedCallback onStopped) override;
    void stopStream() override;
    Expected<void> updateFps(int64_t fps) override;

private:
    std::shared_ptr<wayland::WaylandConnection> connection_;
    std::shared_ptr<wayland::Outputs> outputs_;
    // Connection thread only: bound with the first stream.
    zwlr_screencopy_manager_v1* manager_ = nullptr;
    wl_shm* shm_ = nullptr;
    std::mutex mutex_;
    std::shared_ptr<WlrScreencopyStream> stream_;
};

}  // namespace wlroots
