/*
 * Runs at most one kept screen-cast stream for a monitor chosen by name. The mutex guards only
 * cast_: starting and destroying a stream happen outside it because they wait for the compositor,
 * and ownership is swapped in or out under the lock.
 */
#include "platform/gnome/GnomeDisplaySource.h"

#include <algorithm>
#include <string>

#include "media/StreamLimits.h"
#include "platform/gnome/MutterScreenCast.h"

namespace gnome {

GnomeDisplaySource::GnomeDisplaySource(std::shared_ptr<MutterBus> bus,
                                       std::shared_ptr<MutterDisplayConfig> config)
    : bus_(std::move(bus)), config_(std::move(config)) {}

GnomeDisplaySource::~GnomeDisplaySource() {
    stopStream();
}

Expected<std::vector<DisplaySource::Display>> GnomeDisplaySource::listDisplays() {
    return config_->monitors();
}

Expected<void> GnomeDisplaySource::startStream(const Display& display, const StreamConfig& config,
                                               FrameCallback onFrame, StoppedCallback onStopped) {
    // The old stream ends before anything is checked, so a failed start leaves that one stopped as
    // well.
    stopStream();
    // The monitors are asked for again, since `display` may come from an older list and its
    // monitor may be gone.
    auto monitors = config_->monitors();
    if (!monitors) return Failure{monitors.error()};
    bool known = std::any_of(monitors->begin(), monitors->end(),
                             [&](const Display& d) { return d.name == display.name; });
    if (!known) return Failure{"no monitor " + display.name};
    auto cast = MutterScreenCast::start(bus_, display.name, config, std::move(onFrame),
                                        std::move(onStopped));
    if (!cast) return Failure{cast.error()};
    std::unique_ptr<MutterScreenCast> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(cast_, *std::move(cast));
    }
    return {};  // `previous`: a stream another caller started meanwhile, stopped here
}

void GnomeDisplaySource::stopStream() {
    std::unique_ptr<MutterScreenCast> cast;
    {
        std::lock_guard lock(mutex_);
        cast = std::move(cast_);
    }
    // Destroyed after the lock is released, so updateFps need not wait for the session to end.
    cast.reset();
}

Expected<void> GnomeDisplaySource::updateFps(int64_t fps) {
    std::lock_guard lock(mutex_);
    // A stream that ended by itself stays in cast_ until the next stop or start, so a non-null
    // pointer alone does not mean it runs.
    if (!cast_ || cast_->ended()) return Failure{"no running stream"};
    if (auto fits = checkFrameRate(fps, MutterScreenCast::kMaxFps); !fits) return fits;
    cast_->setFps(int(fps));
    return {};
}

}  // namespace gnome
