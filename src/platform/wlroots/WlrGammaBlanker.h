#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"
#include "services/ScreenBlanker.h"

struct zwlr_gamma_control_manager_v1;

namespace wlroots {

// Privacy blanking through the compositor's gamma-control protocol: one
// control per output with zero ramps while on, so the outputs show black
// while screen copy keeps the picture. The compositor gives an output its own
// ramps back when the control object goes, also when the client dies (its
// connection closes), so restore() destroys the controls and no crash state is
// needed: nothing is written to `statePath` (kept for the other backends'
// wiring) and recoverAfterCrash has nothing to do. An output that offers no gamma
// (a headless one, or one another client such as a night-light tool holds)
// stays lit and is not counted dark, said once per blanking episode.
// Called from one thread at a time (the privacy queue); waits only for the
// connection's thread and at most 1 s for the compositor's answers.
class WlrGammaBlanker : public ScreenBlanker {
public:
    WlrGammaBlanker(std::shared_ptr<wayland::WaylandConnection> connection,
                    std::shared_ptr<wayland::Outputs> outputs, std::string statePath);
    ~WlrGammaBlanker() override;

    int blank() override;
    void restore() override;
    void recoverAfterCrash() override;

    struct Control;  // one output's gamma control

private:
    void destroyControls();

    std::shared_ptr<wayland::WaylandConnection> connection_;
    std::shared_ptr<wayland::Outputs> outputs_;
    [[maybe_unused]] std::string statePath_;
    // Connection thread only.
    zwlr_gamma_control_manager_v1* manager_ = nullptr;
    bool managerLooked_ = false;
    std::map<std::string, std::unique_ptr<Control>> controls_;  // by output name
    // Outputs left lit were reported in this blanking episode (until restore).
    bool toldUnlit_ = false;
};

}  // namespace wlroots
