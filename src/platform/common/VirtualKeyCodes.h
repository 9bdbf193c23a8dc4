#pragma once

#include <cstdint>
#include <optional>

namespace x11 {

// The X keycode (evdev code + 8) of the key at the same physical position as
// a virtual key code of the client protocol; nothing for codes without one.
std::optional<unsigned> keycodeForVirtualKey(uint16_t virtualKey);

}  // namespace x11
