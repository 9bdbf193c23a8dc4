#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "input/DisplayView.h"
#include "input/InputEnvironment.h"

namespace InputHandler {

// The pointer as the client last placed it, one per session (held with
// session.local<PointerState>() and only touched on the session queue). The
// cursor-shape poller reads the position; pointer injection writes it.
class PointerState {
public:
    // The last press of one button.
    struct ClickInfo {
        double t = 0;  // seconds of the environment's uptime clock
        double x = 0;  // mapped position of the press, display units
        double y = 0;
        int64_t state = 1;  // click count of that press
    };

    static constexpr double doubleClickInterval = 0.5;
    static constexpr double sameSpotPx = 10.0;

    // Button byte of the previous update (bit 0 left, bit 1 right, bit 2 middle).
    uint8_t prev = 0;
    // The last position exactly as received, as fractions of the picture
    // (not clamped here: users clamp when they map it).
    float lastX = 0.5f;
    float lastY = 0.5f;
    // Last press per button mask (0x01, 0x02, 0x04); never cleared.
    std::map<uint8_t, ClickInfo> lastClick;

    // What the session's picture shows, asked at every mapping (the display
    // may move or change while it is shown); unset or nothing: the main
    // display, filling the picture. Set by the media start; never blocks.
    std::function<std::optional<DisplayView>()> shownView;

    // The view positions map through now.
    DisplayView view(const MainDisplay::Area& mainDisplay) const;

    // Records the position and posts the button, drag and move events of the
    // change from `prev` to `buttons` at the mapped point (see PointerInput.cpp).
    void update(float xN, float yN, uint8_t buttons, const InputEnvironment& env);
};

}  // namespace InputHandler
