/*
 * Compares two sets of modifier flags and lists the key changes that lead from one to the other.
 */
#include "input/ModifierChanges.h"

#include <array>

namespace InputHandler {

namespace {

// Press order; releases walk it backwards.
constexpr std::array<ModifierChange, 4> kModifierKeys = {{
    {kKeyShift, kFlagShift, true},
    {kKeyControl, kFlagControl, true},
    {kKeyOption, kFlagOption, true},
    {kKeyCommand, kFlagCommand, true},
}};

}  // namespace

// Modifiers on both sides are left alone: from Shift and Command to Shift and Control gives
// Command up, then Control down.
std::vector<ModifierChange> modifierChanges(uint64_t held, uint64_t wanted) {
    std::vector<ModifierChange> out;
    for (auto it = kModifierKeys.rbegin(); it != kModifierKeys.rend(); ++it) {
        // Built anew because the table's entries are presses.
        if ((held & it->flag) && !(wanted & it->flag))
            out.push_back({it->keyCode, it->flag, false});
    }
    for (const ModifierChange& m : kModifierKeys) {
        if (!(held & m.flag) && (wanted & m.flag)) out.push_back(m);
    }
    return out;
}

}  // namespace InputHandler
