#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/GammaState.h"
#include "services/ScreenBlanker.h"

namespace x11 {

// Privacy blanking by gamma: every active CRTC's gamma ramp is set to zero, so
// the monitors show black while the framebuffer (and so the stream) keeps its
// content. The ramps from before are kept in memory and in a state file, so a
// run that crashed while blanking is undone at the next start. Opens its own
// connection on first use, on the calling thread (the overlay's queue).
class X11GammaBlanker : public ScreenBlanker {
public:
    // `statePath`: where the saved ramps live while blanked.
    explicit X11GammaBlanker(std::string statePath, std::string displayName = {});
    ~X11GammaBlanker() override;

    int blank() override;
    void restore() override;
    void recoverAfterCrash() override;

    // ${support folder}/gamma-state
    static std::string defaultStatePath();

    // The saved ramps, as kept in the state file (shared with the GNOME blanker).
    using Ramps = common::GammaRamps;
    using Saved = common::SavedGamma;
    static std::string serialize(const Saved& saved) { return common::serializeGamma(saved); }
    static bool parse(const std::string& text, Saved& out) { return common::parseGamma(text, out); }

private:
    bool connect();
    void apply(const Saved& saved);
    void writeState();

    std::string statePath_;
    std::string displayName_;
    struct Connection;
    std::unique_ptr<Connection> conn_;
    Saved saved_;
};

}  // namespace x11
