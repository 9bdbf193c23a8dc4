#include "platform/wlroots/WlrDisplaySource.h"

#include <wayland-client.h>

#include <algorithm>
#include <string>

#include "media/StreamLimits.h"
#include "platform/wlroots/WlrScreencopyStream.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace wlroots {

namespace {

// The highest rate asked of the compositor: a copy a millisecond.
constexpr int64_t kMaxFps = 1000;
// Version 3 lists every buffer type before the copy; 2 has copy_with_damage.
constexpr uint32_t kScreencopyVersion = 3;
constexpr uint32_t kShmVersion = 1;

}  // namespace

WlrDisplaySource::WlrDisplaySource(std::shared_ptr<wayland::WaylandConnection> connection,
                                   std::shared_ptr<wayland::Outputs> outputs)
    : connection_(std::move(connection)), outputs_(std::move(outputs)) {}

WlrDisplaySource::~WlrDisplaySource() {
    stopStream();
    connection_->call([this] {
        if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
        if (shm_) wl_shm_destroy(shm_);
    });
}

Expected<std::vector<DisplaySource::Display>> WlrDisplaySource::listDisplays() {
    if (connection_->lost()) return Failure{"the Wayland compositor is gone"};
    auto displays = outputs_->displays();
    if (displays.empty()) return Failure{"the Wayland compositor lists no output"};
    return displays;
}

Expected<void> WlrDisplaySource::startStream(const Display& display, const StreamConfig& config,
                                             FrameCallback onFrame, StoppedCallback onStopped) {
    stopStream();
    if (auto fits = checkStreamConfig(config, kMaxFps); !fits) return fits;
    if (connection_->lost()) return Failure{"the Wayland compositor is gone"};
    Expected<void> started;
    std::shared_ptr<WlrScreencopyStream> stream;
    connection_->call([&] {
        if (!manager_)
            manager_ = static_cast<zwlr_screencopy_manager_v1*>(
                connection_->bind(&zwlr_screencopy_manager_v1_interface, kScreencopyVersion));
        if (!shm_) shm_ = static_cast<wl_shm*>(connection_->bind(&wl_shm_interface, kShmVersion));
        if (!manager_ || !shm_) {
            started = Failure{"the compositor offers no zwlr_screencopy_manager_v1 and wl_shm"};
            return;
        }
        stream = std::make_shared<WlrScreencopyStream>(
            *connection_, *outputs_, WlrScreencopyStream::Protocols{manager_, shm_}, display.name,
            config, std::move(onFrame), std::move(onStopped));
        started = stream->start();
        if (!started) stream->stop();
    });
    if (!started) return started;
    std::shared_ptr<WlrScreencopyStream> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(stream_, std::move(stream));
    }
    // A stream another caller started meanwhile.
    if (previous) connection_->call([&] { previous->stop(); });
    return {};
}

void WlrDisplaySource::stopStream() {
    std::shared_ptr<WlrScreencopyStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
    }
    if (stream) connection_->call([&] { stream->stop(); });
}

Expected<void> WlrDisplaySource::updateFps(int64_t fps) {
    std::lock_guard lock(mutex_);
    if (!stream_ || stream_->ended()) return Failure{"no running stream"};
    if (auto fits = checkFrameRate(fps, kMaxFps); !fits) return fits;
    stream_->setFps(int(fps));
    return {};
}

}  // namespace wlroots
