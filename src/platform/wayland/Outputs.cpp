/*
 * Turns the compositor's output events into a list of displays that can be read from other
 * threads. The connection announces each global to onGlobal(), which binds outputs and, where
 * offered, the xdg-output manager; the events then fill an Output piece by piece until a "done"
 * event hands it to published(). That rebuilds displays_ under mutex_ and tells the change
 * listeners if something differs. The outputs, the manager and the listeners belong to the
 * connection's thread and have no lock; only displays_ is shared.
 */
#include "platform/wayland/Outputs.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>

#include "base/Log.h"
#include "platform/wayland/LogicalSize.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace wayland {

namespace {

// wl_output 4 names the output itself; xdg-output 3 leaves the "done" to wl_output.
constexpr uint32_t kOutputVersion = 4;
constexpr uint32_t kXdgManagerVersion = 3;
constexpr auto kFirstListWait = std::chrono::seconds(2);

}  // namespace

struct Outputs::Output {
    Outputs* owner = nullptr;
    uint32_t globalName = 0;
    wl_output* proxy = nullptr;
    zxdg_output_v1* xdg = nullptr;
    std::string wlName, xdgName;
    int32_t modeWidth = 0, modeHeight = 0, scale = 1;  // without xdg-output
    int32_t transform = 0;                             // wl_output.transform
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool logicalKnown = false;

    // The published list is matched by this name, so it must not be empty: an output with global
    // name 57 and no name event yet is "output-57".
    std::string name() const {
        if (!xdgName.empty()) return xdgName;
        if (!wlName.empty()) return wlName;
        return "output-" + std::to_string(globalName);
    }
};

// The C callbacks of both protocols. `data` is the Output given when the listener was added, so
// that object must stay at its address until its proxies are destroyed. Values are only stored
// here; the "done" events publish them together, so no half-updated geometry gets out.
struct OutputEvents {
    using Output = Outputs::Output;
    static void geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                         const char*, const char*, int32_t transform) {
        auto* output = static_cast<Output*>(data);
        output->transform = transform;
        if (output->xdg) return;  // xdg-output's logical position is the one that counts
        output->x = x;
        output->y = y;
    }
    static void mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height,
                     int32_t) {
        auto* output = static_cast<Output*>(data);
        // An output may list several modes; only the one in use says how large it is.
        if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
        output->modeWidth = width;
        output->modeHeight = height;
    }
    static void done(void* data, wl_output*) {
        auto* output = static_cast<Output*>(data);
        output->owner->published(*output);
    }
    static void scale(void* data, wl_output*, int32_t factor) {
        // The scale is a divisor later on, so it is kept at 1 or more.
        static_cast<Output*>(data)->scale = std::max(1, factor);
    }
    static void name(void* data, wl_output*, const char* name) {
        static_cast<Output*>(data)->wlName = name;
    }
    static void description(void*, wl_output*, const char*) {}

    static void logicalPosition(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
        auto* output = static_cast<Output*>(data);
        output->x = x;
        output->y = y;
    }
    static void logicalSize(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
        auto* output = static_cast<Output*>(data);
        output->width = width;
        output->height = height;
        // From here on published() leaves width and height to xdg-output and no longer derives
        // them from the mode.
        output->logicalKnown = true;
    }
    static void xdgDone(void* data, zxdg_output_v1*) {
        auto* output = static_cast<Output*>(data);
        output->owner->published(*output);
    }
    static void xdgName(void* data, zxdg_output_v1*, const char* name) {
        static_cast<Output*>(data)->xdgName = name;
    }
    static void xdgDescription(void*, zxdg_output_v1*, const char*) {}

    static constexpr wl_output_listener kOutput = {geometry, mode, done, scale, name, description};
    static constexpr zxdg_output_v1_listener kXdg = {logicalPosition, logicalSize, xdgDone, xdgName,
                                                     xdgDescription};
};

Outputs::Outputs(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {
    // Globals that are already known are replayed before this call returns, so their outputs are
    // bound by then. The sync below is sent after those binds, and its answer therefore comes
    // after the outputs' first events.
    globalsListener_ = connection_->addGlobalsListener(
        [this](const WaylandConnection::Global& global, bool added) { onGlobal(global, added); });
    // The first list is there when the constructor returns (a compositor that
    // does not answer in time leaves it to come later).
    if (!connection_->sync(kFirstListWait))
        vqLog("wayland outputs: the compositor did not list its outputs within 2 s");
}

Outputs::~Outputs() {
    // The listener goes first, so that no new output can be added while the rest is torn down. The
    // proxies are then destroyed on the thread that dispatches their events, where no callback can
    // be using an Output at the same time.
    connection_->removeListener(globalsListener_);
    connection_->call([this] {
        for (auto& [name, output] : outputs_) destroy(*output);
        outputs_.clear();
        if (xdgManager_) zxdg_output_manager_v1_destroy(xdgManager_);
        xdgManager_ = nullptr;
        listeners_.clear();
    });
}

void Outputs::onGlobal(const WaylandConnection::Global& global, bool added) {
    if (global.interface == zxdg_output_manager_v1_interface.name && added && !xdgManager_) {
        xdgManager_ = static_cast<zxdg_output_manager_v1*>(connection_->bindName(
            global.name, &zxdg_output_manager_v1_interface, kXdgManagerVersion));
        // The manager may be announced after some outputs, which then still lack their xdg-output;
        // outputs added later get theirs in addOutput().
        for (auto& [name, output] : outputs_) watchGeometry(*output);
        return;
    }
    if (global.interface != wl_output_interface.name) return;
    if (added) return addOutput(global.name, global.version);
    auto found = outputs_.find(global.name);
    if (found == outputs_.end()) return;
    // Taken before the Output is erased, because the list and the listeners know it by name.
    const std::string gone = found->second->name();
    destroy(*found->second);
    outputs_.erase(found);
    {
        std::lock_guard lock(mutex_);
        std::erase_if(displays_, [&](const DisplaySource::Display& d) { return d.name == gone; });
        // The list is kept in order of global name, so the new front is the oldest output left.
        if (!displays_.empty()) displays_.front().primary = true;
    }
    vqLog("wayland outputs: " + gone + " removed");
    tell(gone);
}

void Outputs::addOutput(uint32_t globalName, uint32_t version) {
    auto output = std::make_unique<Output>();
    output->owner = this;
    output->globalName = globalName;
    output->proxy = static_cast<wl_output*>(
        connection_->bindName(globalName, &wl_output_interface, std::min(version, kOutputVersion)));
    // The global can be gone again or of another kind; nothing is recorded then.
    if (!output->proxy) return;
    // The listener keeps the raw pointer. Moving the unique_ptr into the map below does not move
    // the Output itself.
    wl_output_add_listener(output->proxy, &OutputEvents::kOutput, output.get());
    watchGeometry(*output);
    outputs_.emplace(globalName, std::move(output));
}

void Outputs::watchGeometry(Output& output) {
    // Called from both sides, by a new output and by a new manager, so it does nothing until the
    // manager exists and nothing the second time.
    if (!xdgManager_ || output.xdg) return;
    output.xdg = zxdg_output_manager_v1_get_xdg_output(xdgManager_, output.proxy);
    zxdg_output_v1_add_listener(output.xdg, &OutputEvents::kXdg, &output);
}

// Runs at the end of each batch of events for one output. It puts the output's new geometry in its
// place among those already published and swaps the list in as a whole.
void Outputs::published(Output& output) {
    if (!output.logicalKnown && output.modeWidth > 0) {
        // No xdg-output: a turned output's mode still has the panel's sides.
        const LogicalSize size =
            logicalSizeOf(output.modeWidth, output.modeHeight, output.scale, output.transform);
        output.width = size.width;
        output.height = size.height;
    }
    // Without a usable size the output stays out of the list; a later "done" tries again.
    if (output.width < 1 || output.height < 1) return;
    DisplaySource::Display display{output.name(), output.x,      output.y,
                                   output.width,  output.height, false};
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        // Primary first: ordered by global name, which only grows with each new output.
        std::vector<std::pair<uint32_t, DisplaySource::Display>> ordered;
        for (const auto& [name, known] : outputs_) {
            if (name == output.globalName) {
                ordered.emplace_back(name, display);
                continue;
            }
            auto listed = std::find_if(displays_.begin(), displays_.end(),
                                       [&](const auto& d) { return d.name == known->name(); });
            // An output that has not been published yet is skipped and joins with its own "done".
            if (listed != displays_.end()) ordered.emplace_back(name, *listed);
        }
        std::vector<DisplaySource::Display> next;
        for (auto& [name, d] : ordered) {
            d.primary = next.empty();
            next.push_back(d);
        }
        // The sizes are compared first, since std::equal would otherwise run past the end of a
        // shorter displays_. The primary flag needs no comparison: it follows from the order.
        changed = next.size() != displays_.size() ||
                  !std::equal(next.begin(), next.end(), displays_.begin(),
                              [](const auto& a, const auto& b) {
                                  return a.name == b.name && a.x == b.x && a.y == b.y &&
                                         a.width == b.width && a.height == b.height;
                              });
        displays_ = std::move(next);
    }
    // Told after the lock is released, because a listener may call displays() or area(), which
    // take the same mutex.
    if (changed) tell("");
}

void Outputs::tell(const std::string& gone) {
    auto listeners = listeners_;  // a listener may remove itself
    // The loop runs over the copy, and the lookup skips a listener that an earlier one has just
    // removed.
    for (const auto& [id, listener] : listeners)
        if (listeners_.count(id)) listener(gone);
}

void Outputs::destroy(Output& output) {
    if (output.xdg) zxdg_output_v1_destroy(output.xdg);
    if (output.proxy) {
        // The release request exists only from a certain wl_output version on and tells the
        // compositor as well; an older proxy can only be dropped on this side.
        if (wl_output_get_version(output.proxy) >= WL_OUTPUT_RELEASE_SINCE_VERSION)
            wl_output_release(output.proxy);
        else
            wl_output_destroy(output.proxy);
    }
    output.xdg = nullptr;
    output.proxy = nullptr;
}

std::vector<DisplaySource::Display> Outputs::displays() const {
    std::lock_guard lock(mutex_);
    return displays_;
}

MainDisplay::Area Outputs::area() {
    std::lock_guard lock(mutex_);
    // With no output published yet the caller gets a default Area.
    if (displays_.empty()) return {};
    const auto& main = displays_.front();
    return {double(main.width), double(main.height), double(main.x), double(main.y)};
}

wl_output* Outputs::proxyOf(const std::string& name) const {
    for (const auto& [id, output] : outputs_)
        if (output->name() == name) return output->proxy;
    return nullptr;
}

int32_t Outputs::transformOf(const std::string& name) const {
    for (const auto& [id, output] : outputs_)
        if (output->name() == name) return output->transform;
    return 0;
}

int Outputs::addChangeListener(ChangeListener listener) {
    int id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void Outputs::removeChangeListener(int id) {
    listeners_.erase(id);
}

}  // namespace wayland
