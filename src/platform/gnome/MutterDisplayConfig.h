#pragma once

#include <glib.h>

#include <memory>
#include <mutex>
#include <vector>

#include "input/MainDisplay.h"
#include "media/DisplaySource.h"
#include "platform/gnome/MutterBus.h"

namespace gnome {

// The monitors as the compositor lays them out, from its DisplayConfig
// service: read at construction and again on each MonitorsChanged (on the bus
// thread), and kept, so size() and monitors() never wait for the bus.
class MutterDisplayConfig : public MainDisplay {
public:
    explicit MutterDisplayConfig(std::shared_ptr<MutterBus> bus);
    ~MutterDisplayConfig() override;
    MutterDisplayConfig(const MutterDisplayConfig&) = delete;
    MutterDisplayConfig& operator=(const MutterDisplayConfig&) = delete;

    // The primary monitor's logical size; 0 x 0 without monitors.
    Area area() override;
    // The monitors, primary first, each named by its connector ("Meta-0",
    // "HDMI-1"), or why the last reading failed.
    Expected<std::vector<DisplaySource::Display>> monitors() const;
    // Reads the layout again now (blocks for one call).
    void refresh();

private:
    std::shared_ptr<MutterBus> bus_;
    unsigned subscription_ = 0;
    mutable std::mutex mutex_;
    Expected<std::vector<DisplaySource::Display>> monitors_{Failure{"not read yet"}};
};

// The monitors of a GetCurrentState reply, primary first (the compositor's
// order otherwise). Each logical monitor counts once, named by its first
// connector; its size is the current mode's, turned by the transform and,
// in the logical layout mode (1), divided by the scale.
Expected<std::vector<DisplaySource::Display>> parseCurrentState(GVariant* reply);

}  // namespace gnome
