#include <gtest/gtest.h>

#include <set>

#include "input/EventPoster.h"
#include "input/VirtualKeyCodes.h"

namespace {

// Key codes: what the backends press for the modifiers, and no two virtual
// keys on one physical key (a release would then let go of the other).
TEST(VirtualKeyCodes, ModifiersHaveKeysAndNoKeyIsShared) {
    for (uint16_t modifier : {InputHandler::kKeyShift, InputHandler::kKeyControl,
                              InputHandler::kKeyOption, InputHandler::kKeyCommand}) {
        EXPECT_TRUE(InputHandler::evdevCodeForVirtualKey(modifier)) << modifier;
    }
    EXPECT_EQ(InputHandler::evdevCodeForVirtualKey(0x00), 30u);  // A: KEY_A
    std::set<unsigned> seen;
    for (unsigned vk = 0; vk <= 0xFF; ++vk) {
        auto code = InputHandler::evdevCodeForVirtualKey(static_cast<uint16_t>(vk));
        if (code) {
            EXPECT_TRUE(seen.insert(*code).second) << "virtual key " << vk;
        }
    }
}

}  // namespace
