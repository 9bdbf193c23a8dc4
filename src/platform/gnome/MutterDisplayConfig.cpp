/*
 * Caches the compositor's monitor layout as a list of displays that callers copy under a mutex.
 * refresh() calls GetCurrentState, parseCurrentState() converts the reply, and the outcome, a list
 * or a failure, replaces the cached one. The constructor subscribes to MonitorsChanged and then
 * fills the cache; after that each signal calls refresh() again. The parser joins two parts of the
 * reply by connector name: the physical monitors give the mode sizes, the logical ones the
 * position, scale and transform.
 */
#include "platform/gnome/MutterDisplayConfig.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "base/Log.h"

namespace gnome {

namespace {

constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kReplyType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";
constexpr uint32_t kLayoutLogical = 1;

struct ModeSize {
    int32_t width = 0;
    int32_t height = 0;
};

// Connector -> current mode size.
std::map<std::string, ModeSize> currentModes(GVariant* monitors) {
    std::map<std::string, ModeSize> modes;
    GVariantIter monitorIter;
    g_variant_iter_init(&monitorIter, monitors);
    while (GVariant* monitor = g_variant_iter_next_value(&monitorIter)) {
        const char* connector = nullptr;
        GVariant* modeList = nullptr;
        g_variant_get_child(monitor, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
        modeList = g_variant_get_child_value(monitor, 1);
        GVariantIter modeIter;
        g_variant_iter_init(&modeIter, modeList);
        while (GVariant* mode = g_variant_iter_next_value(&modeIter)) {
            int32_t width = 0, height = 0;
            GVariant* props = nullptr;
            g_variant_get(mode, "(&siiddad@a{sv})", nullptr, &width, &height, nullptr, nullptr,
                          nullptr, &props);
            // The lookup leaves the variable alone when the key is missing, so a mode without
            // is-current counts as not current. A monitor without a current mode gets no entry,
            // and parseCurrentState() then leaves it out.
            gboolean current = FALSE;
            g_variant_lookup(props, "is-current", "b", &current);
            if (current) modes[connector] = {width, height};
            g_variant_unref(props);
            g_variant_unref(mode);
        }
        g_variant_unref(modeList);
        g_variant_unref(monitor);
    }
    return modes;
}

}  // namespace

Expected<std::vector<DisplaySource::Display>> parseCurrentState(GVariant* reply) {
    // The type is checked first because the child indexes and format strings below assume exactly
    // this shape, and GLib treats a mismatch there as a programming error.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE(kReplyType)))
        return Failure{"GetCurrentState: unexpected reply type"};
    GVariant* monitors = g_variant_get_child_value(reply, 1);
    GVariant* logical = g_variant_get_child_value(reply, 2);
    GVariant* props = g_variant_get_child_value(reply, 3);
    auto modes = currentModes(monitors);
    // Stays logical when the reply has no layout-mode, so sizes are then divided by the scale.
    uint32_t layoutMode = kLayoutLogical;
    g_variant_lookup(props, "layout-mode", "u", &layoutMode);

    std::vector<DisplaySource::Display> displays;
    GVariantIter iter;
    g_variant_iter_init(&iter, logical);
    while (GVariant* entry = g_variant_iter_next_value(&iter)) {
        int32_t x = 0, y = 0;
        double scale = 1;
        uint32_t transform = 0;
        gboolean primary = FALSE;
        GVariant* specs = nullptr;
        g_variant_get(entry, "(iidub@a(ssss)a{sv})", &x, &y, &scale, &transform, &primary, &specs,
                      nullptr);
        const char* connector = nullptr;
        // Mirrored monitors share one logical entry; the first connector stands for them all.
        if (g_variant_n_children(specs) > 0)
            g_variant_get_child(specs, 0, "(&s&s&s&s)", &connector, nullptr, nullptr, nullptr);
        auto mode = connector ? modes.find(connector) : modes.end();
        if (mode != modes.end()) {
            DisplaySource::Display d;
            d.name = connector;
            d.x = x;
            d.y = y;
            // Transforms 1, 3, 5 and 7 turn the picture by 90 or 270 degrees.
            bool turned = transform % 2 == 1;
            double width = turned ? mode->second.height : mode->second.width;
            double height = turned ? mode->second.width : mode->second.height;
            // A 3840x2160 mode with transform 1 and scale 1.5 becomes 2160x3840, then 1440x2560. A
            // scale of zero or less is not divided by.
            if (layoutMode == kLayoutLogical && scale > 0) {
                width /= scale;
                height /= scale;
            }
            // Rounds to the nearest integer: 1366 / 1.5 = 910.67 gives 911.
            d.width = int32_t(std::lround(width));
            d.height = int32_t(std::lround(height));
            d.primary = primary;
            displays.push_back(std::move(d));
        }
        g_variant_unref(specs);
        g_variant_unref(entry);
    }
    g_variant_unref(props);
    g_variant_unref(logical);
    g_variant_unref(monitors);
    // area() takes the first entry as the main display, so the primary has to lead; without one,
    // the compositor's first entry does.
    std::stable_partition(displays.begin(), displays.end(),
                          [](const DisplaySource::Display& d) { return d.primary; });
    return displays;
}

MutterDisplayConfig::MutterDisplayConfig(std::shared_ptr<MutterBus> bus) : bus_(std::move(bus)) {
    // The handler reads the layout on the bus thread: one short call, and the
    // listing is never older than the last change the compositor reported.
    subscription_ = bus_->subscribe(kService, kService, "MonitorsChanged", kPath,
                                    [this](GVariant*) { refresh(); });
    // Comes after the subscription, so a change during construction still causes a reading of its
    // own.
    refresh();
}

MutterDisplayConfig::~MutterDisplayConfig() {
    bus_->unsubscribe(subscription_);
}

void MutterDisplayConfig::refresh() {
    // The blocking call and the parsing run without mutex_, so readers are held up only for the
    // assignment.
    auto reply = bus_->call(kService, kPath, kService, "GetCurrentState", nullptr, kReplyType);
    Expected<std::vector<DisplaySource::Display>> read =
        reply ? parseCurrentState(reply->value.get())
              : Expected<std::vector<DisplaySource::Display>>(Failure{reply.error()});
    if (!read) vqLog("display config: " + read.error());
    std::lock_guard lock(mutex_);
    monitors_ = std::move(read);
}

MainDisplay::Area MutterDisplayConfig::area() {
    std::lock_guard lock(mutex_);
    // A failed reading gives the same zero area as an empty list.
    if (!monitors_ || monitors_->empty()) return {};
    const auto& main = monitors_->front();
    return {double(main.width), double(main.height), double(main.x), double(main.y)};
}

Expected<std::vector<DisplaySource::Display>> MutterDisplayConfig::monitors() const {
    std::lock_guard lock(mutex_);
    return monitors_;
}

}  // namespace gnome
