/*
 * Darkens the monitors by writing zero gamma ramps to each active CRTC, and puts the earlier ramps
 * back afterwards. blank() saves a CRTC's ramps in saved_ and in the state file before its first
 * change; restore() writes them back, then forgets both copies. recoverAfterCrash() does the same
 * from the file alone and is meant to run before a new blank() rewrites it. Both go through
 * apply(), which checks each CRTC's present ramp size first.
 */
#include "platform/gnome/MutterGammaBlanker.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/Log.h"
#include "platform/gnome/MutterDisplayConfig.h"

namespace gnome {

namespace {

constexpr const char* kService = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kResourcesType = "(ua(uxiiiiiuaua{sv})a(uxiausauaua{sv})a(uxuudu)ii)";
constexpr const char* kStateType = "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})";

struct Resources {
    // Taken from the same reply as the CRTC ids and passed with each gamma call that uses them.
    uint32_t serial = 0;
    std::vector<uint32_t> activeCrtcs;
};

// The configuration serial and the CRTCs that drive a monitor now.
Expected<Resources> readResources(MutterBus& bus) {
    auto reply = bus.call(kService, kPath, kService, "GetResources", nullptr, kResourcesType);
    if (!reply) return Failure{reply.error()};
    Resources resources;
    GVariant* crtcs = nullptr;
    g_variant_get(reply->value.get(), "(u@a(uxiiiiiuaua{sv})@a(uxiausauaua{sv})@a(uxuudu)ii)",
                  &resources.serial, &crtcs, nullptr, nullptr, nullptr, nullptr);
    GVariantIter iter;
    g_variant_iter_init(&iter, crtcs);
    uint32_t id = 0;
    int32_t mode = -1;
    while (g_variant_iter_next(&iter, "(uxiiiiiuaua{sv})", &id, nullptr, nullptr, nullptr, nullptr,
                               nullptr, &mode, nullptr, nullptr, nullptr)) {
        // A negative mode means that the CRTC is off, so there is nothing to darken on it.
        if (mode >= 0) resources.activeCrtcs.push_back(id);
    }
    g_variant_unref(crtcs);
    return resources;
}

std::vector<uint16_t> ramp(GVariant* array) {
    gsize count = 0;
    auto* values =
        static_cast<const uint16_t*>(g_variant_get_fixed_array(array, &count, sizeof(uint16_t)));
    // The values belong to the variant, so they are copied before readGamma() drops its reference.
    return std::vector<uint16_t>(values, values + count);
}

Expected<common::GammaRamps> readGamma(MutterBus& bus, uint32_t serial, uint32_t crtc) {
    auto reply = bus.call(kService, kPath, kService, "GetCrtcGamma",
                          g_variant_new("(uu)", serial, crtc), "(aqaqaq)");
    if (!reply) return Failure{reply.error()};
    common::GammaRamps ramps;
    for (auto [index, target] : {std::pair{0, &ramps.red}, {1, &ramps.green}, {2, &ramps.blue}}) {
        GVariant* array = g_variant_get_child_value(reply->value.get(), gsize(index));
        *target = ramp(array);
        g_variant_unref(array);
    }
    // An empty red ramp stands for a CRTC without gamma. Both callers skip such a CRTC as they do
    // after a failed call.
    if (ramps.red.empty()) return Failure{"GetCrtcGamma: no ramp"};
    return ramps;
}

GVariant* rampVariant(const std::vector<uint16_t>& values) {
    // GLib copies the values, so the vector need not outlive this call. The result is floating,
    // and the g_variant_new in writeGamma() takes it over.
    return g_variant_new_fixed_array(G_VARIANT_TYPE_UINT16, values.data(), values.size(),
                                     sizeof(uint16_t));
}

Expected<void> writeGamma(MutterBus& bus, uint32_t serial, uint32_t crtc,
                          const common::GammaRamps& ramps) {
    auto reply = bus.call(kService, kPath, kService, "SetCrtcGamma",
                          g_variant_new("(uu@aq@aq@aq)", serial, crtc, rampVariant(ramps.red),
                                        rampVariant(ramps.green), rampVariant(ramps.blue)));
    if (!reply) return Failure{reply.error()};
    return {};
}

// How many monitors the compositor shows (0 when it cannot say).
size_t monitorCount(MutterBus& bus) {
    auto reply = bus.call(kService, kPath, kService, "GetCurrentState", nullptr, kStateType);
    if (!reply) return 0;
    auto monitors = parseCurrentState(reply->value.get());
    // With 0, blank() reports nothing, since no count is below it, and asks again next time.
    return monitors ? monitors->size() : 0;
}

}  // namespace

MutterGammaBlanker::MutterGammaBlanker(std::shared_ptr<MutterBus> bus, std::string statePath)
    : bus_(std::move(bus)), statePath_(std::move(statePath)) {}

int MutterGammaBlanker::blank() {
    auto resources = readResources(*bus_);
    if (!resources) {
        if (!toldUnlit_) vqLog("privacy: " + resources.error() + " — monitors stay as they are");
        toldUnlit_ = true;
        return 0;
    }
    int blanked = 0;
    for (uint32_t crtc : resources->activeCrtcs) {
        // The ramps are read only when the CRTC is not yet in saved_. A second blank() before
        // restore() would otherwise read the zeros of the first and save them as the original.
        auto known = saved_.find(crtc);
        if (known == saved_.end()) {
            auto current = readGamma(*bus_, resources->serial, crtc);
            if (!current) continue;  // no gamma on this one: counted below
            known = saved_.emplace(crtc, *std::move(current)).first;
            // Saved before it goes dark, so a crash in between still recovers.
            if (auto written = common::writeGammaState(statePath_, saved_); !written)
                vqLog("privacy: " + written.error());
        }
        common::GammaRamps dark;
        // The zeros must match the ramp's length: 1024 saved entries need 1024 zeros in each
        // channel, and green and blue take red's length.
        dark.red.assign(known->second.red.size(), 0);
        dark.green = dark.blue = dark.red;
        if (auto set = writeGamma(*bus_, resources->serial, crtc, dark); !set) {
            vqLog("privacy: gamma change failed: " + set.error());
            continue;
        }
        ++blanked;
    }
    // With three monitors and two CRTCs darkened, the message says 1 of 3. Once it is logged,
    // later calls skip the extra GetCurrentState until restore().
    if (!toldUnlit_) {
        const size_t monitors = monitorCount(*bus_);
        if (size_t(blanked) < monitors) {
            vqLog("privacy: the compositor offers no gamma for " +
                  std::to_string(monitors - size_t(blanked)) + " of " + std::to_string(monitors) +
                  " monitors (a virtual or headless one has none) — they stay lit");
            toldUnlit_ = true;
        }
    }
    return blanked;
}

void MutterGammaBlanker::apply(const common::SavedGamma& saved) {
    // The saved ramps carry no serial, so a current one is fetched for the calls below.
    auto resources = readResources(*bus_);
    if (!resources) {
        vqLog("privacy: gamma restore failed: " + resources.error());
        return;
    }
    for (const auto& [crtc, ramps] : saved) {
        auto current = readGamma(*bus_, resources->serial, uint32_t(crtc));
        // The ramps are read only for their size. The CRTC may have changed since the save, and
        // 256 saved entries do not fit a ramp of 1024.
        if (!current || current->red.size() != ramps.red.size()) continue;
        if (auto set = writeGamma(*bus_, resources->serial, uint32_t(crtc), ramps); !set)
            vqLog("privacy: gamma restore failed: " + set.error());
    }
}

void MutterGammaBlanker::restore() {
    // Reset even when nothing was saved, so the next blank() can report unlit monitors again.
    toldUnlit_ = false;
    if (saved_.empty()) return;
    apply(saved_);
    saved_.clear();
    // With an error code the removal does not throw, and a file that is not there is no error.
    std::error_code ignored;
    std::filesystem::remove(statePath_, ignored);
}

void MutterGammaBlanker::recoverAfterCrash() {
    std::ifstream in(statePath_);
    // restore() removes the file, so one found here comes from a run that did not get that far.
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    common::SavedGamma saved;
    if (!common::parseGamma(text.str(), saved)) {
        vqLog("privacy: unreadable gamma state " + statePath_ + " — removed");
    } else {
        apply(saved);
        vqLog("privacy: gamma ramps of an earlier run restored");
    }
    std::error_code ignored;
    std::filesystem::remove(statePath_, ignored);
}

}  // namespace gnome
