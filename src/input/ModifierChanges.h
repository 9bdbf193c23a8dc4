#pragma once

#include <cstdint>
#include <vector>

#include "input/EventPoster.h"

namespace InputHandler {

// One modifier key to press or release, by virtual key code and flag.
struct ModifierChange {
    uint16_t keyCode;
    uint64_t flag;
    bool down;
    bool operator==(const ModifierChange&) const = default;
};

// The presses and releases that take the modifiers held (`held`, flags) to
// exactly those of `wanted`: releases first (Command, Option, Control, Shift),
// then presses (Shift, Control, Option, Command). Flags other than the four
// modifiers' are ignored.
std::vector<ModifierChange> modifierChanges(uint64_t held, uint64_t wanted);

}  // namespace InputHandler
