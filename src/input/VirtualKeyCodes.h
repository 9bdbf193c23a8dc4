#pragma once

#include <cstdint>
#include <optional>

namespace InputHandler {

// The Linux input event code (linux/input-event-codes.h) of the key at the
// same physical position as a virtual key code of the client protocol;
// nothing for codes without one. X keycodes are these plus 8.
std::optional<unsigned> evdevCodeForVirtualKey(uint16_t virtualKey);

}  // namespace InputHandler
