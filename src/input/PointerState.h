#pragma once

#include <cstdint>

namespace InputHandler {

// The pointer as the client last placed it, one per session (held with
// session.local<PointerState>() and only touched on the session queue). The
// cursor-shape poller reads the position; pointer injection writes it.
class PointerState {
public:
    // Button byte of the previous update (bit 0 left, bit 1 right, bit 2 middle).
    uint8_t prev = 0;
    // The last position exactly as received, as fractions of the main display
    // (not clamped here: users clamp when they map it).
    float lastX = 0.5f;
    float lastY = 0.5f;
};

}  // namespace InputHandler
