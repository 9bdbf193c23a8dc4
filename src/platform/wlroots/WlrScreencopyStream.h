#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/DisplaySource.h"
#include "media/FramePool.h"
#include "platform/common/Nv12Converter.h"
#include "platform/common/PixelRect.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"
#include "platform/wlroots/PictureMemory.h"
#include "platform/wlroots/UprightPicture.h"

struct wl_buffer;
struct wl_output;
struct wl_shm;
struct zwlr_screencopy_frame_v1;
struct zwlr_screencopy_manager_v1;

namespace wlroots {

// One output copied frame after frame through the compositor's screen-copy
// protocol into a shared-memory buffer, and converted to NV12 frames of the
// configured size. After the first frame each copy waits for the output to
// change (copy_with_damage), so a still output costs nothing, and a copy whose
// damaged areas show the same pixels as before (a client redrawing what it
// had) is dropped before conversion; the next copy
// is asked for no sooner than 1/fps after the last. The pointer is not drawn
// in. Lives on the connection's thread: everything but setFps runs there.
// Holds the connection and the outputs by reference, not ownership: its owner
// keeps them while the stream runs, and after stop() the stream touches
// neither, so its last reference may go on the connection's thread without
// the connection ever ending on its own thread.
class WlrScreencopyStream : public std::enable_shared_from_this<WlrScreencopyStream> {
public:
    struct Protocols {
        zwlr_screencopy_manager_v1* manager = nullptr;
        wl_shm* shm = nullptr;
    };

    WlrScreencopyStream(wayland::WaylandConnection& connection, wayland::Outputs& outputs,
                        Protocols protocols, std::string outputName,
                        const DisplaySource::StreamConfig& config,
                        DisplaySource::FrameCallback onFrame,
                        DisplaySource::StoppedCallback onStopped);
    ~WlrScreencopyStream();

    // Connection thread: asks for the first frame.
    Expected<void> start();
    // Connection thread: nothing runs and no callback is held afterwards.
    void stop();
    // Any thread.
    void setFps(int fps);
    bool ended() const { return ended_; }

    struct Shm;  // the shared-memory buffer the compositor copies into

private:
    void request();
    void onBuffer(uint32_t format, uint32_t width, uint32_t height, uint32_t stride);
    void onBufferDone();
    void onFlags(uint32_t flags);
    void onDamage(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void onReady(uint64_t seconds, uint32_t nanoseconds);
    void onFailed();
    void dropFrame();
    void scheduleNext();
    // Tells the stop callback once, unless stopped.
    void end(const std::string& why);

    wayland::WaylandConnection& connection_;
    wayland::Outputs& outputs_;
    Protocols protocols_;
    std::string outputName_;
    DisplaySource::FrameCallback onFrame_;
    DisplaySource::StoppedCallback onStopped_;
    FramePool pool_;
    common::Nv12Converter converter_;
    PictureMemory memory_;
    UprightPicture upright_;
    std::vector<common::Rect> damage_;  // of the copy under way
    std::unique_ptr<Shm> shm_;
    zwlr_screencopy_frame_v1* frame_ = nullptr;
    bool offered_ = false;  // a buffer type we take was offered for this frame
    uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
    bool yInverted_ = false;
    bool firstCopied_ = false;
    bool stopped_ = false;
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> intervalMicros_;
    wayland::WaylandConnection::Clock::time_point lastRequest_{};
    int outputsListener_ = 0;
    int lostListener_ = 0;
    uint64_t skipped_ = 0;    // frames that found every pool buffer taken
    uint64_t unchanged_ = 0;  // damaged copies that showed nothing new

    friend struct FrameEvents;
};

}  // namespace wlroots
