#pragma once

#include <memory>
#include <string>

#include "platform/common/GammaState.h"
#include "platform/gnome/MutterBus.h"
#include "services/ScreenBlanker.h"

namespace gnome {

// Privacy blanking by gamma through the compositor's DisplayConfig service
// (GetResources, GetCrtcGamma, SetCrtcGamma): every active CRTC's ramps set
// to zero, so the monitors show black while the screen cast keeps the
// picture. The ramps from before are kept in memory and in the same state
// file as on X11, written before the first change, so a crashed run is
// undone at the next start. Monitors without a CRTC (a headless virtual
// monitor) have no gamma: they stay lit and are not counted dark.
class MutterGammaBlanker : public ScreenBlanker {
public:
    MutterGammaBlanker(std::shared_ptr<MutterBus> bus, std::string statePath);

    int blank() override;
    void restore() override;
    void recoverAfterCrash() override;

private:
    // Sets the saved ramps back where their CRTC still has the same size.
    void apply(const common::SavedGamma& saved);

    std::shared_ptr<MutterBus> bus_;
    std::string statePath_;
    common::SavedGamma saved_;
    // Monitors left lit were reported in this blanking episode (until restore).
    bool toldUnlit_ = false;
};

}  // namespace gnome
