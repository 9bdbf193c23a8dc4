#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "input/InputEnvironment.h"
#include "input/PointerState.h"
#include "protocol/Protocol.h"

// Pointer, key and text injection: payloads in, events out through the
// environment's poster. Everything here runs on the session queue of the
// session whose state it is given.
namespace InputHandler {

// POINTER (at least 13 bytes): range checks, pointer update, then the scroll
// event. Short, non-finite or out-of-range messages have no effect.
void handlePointer(PointerState& pointer, VQP::ByteView payload, const InputEnvironment& env);

// The keys a session holds down, by virtual key code (session.local<KeyState>()).
struct KeyState {
    std::set<uint16_t> pressedKeys;
};

// The virtual key code of a HID keyboard usage; nothing for unmapped usages.
std::optional<uint16_t> HID2VK(uint16_t usage);

// OR of the flags of the modifier byte's bits (Shift, Control, Option, Command).
uint64_t flagMask(uint8_t modifiers);

// KEY (at least 4 bytes): usage, modifier byte, down.
void handleKey(KeyState& keys, VQP::ByteView payload, const InputEnvironment& env);

// Flags-changed events for the modifiers of the byte, in press order with
// growing flags / in release order with the flags still held.
void pressModifiers(uint8_t modifiers, const InputEnvironment& env);
void releaseModifiers(uint8_t modifiers, const InputEnvironment& env);

// One key-up (no flags) per code, in the set's order.
void releaseKeys(const std::set<uint16_t>& keys, const InputEnvironment& env);

// The clean-up's reset: flags-changed events with empty flags for Command,
// Option, Control and Shift, in this order.
void resetModifiers(const InputEnvironment& env);

// TEXT_COMMIT: length-checked, logged (length only), then typed.
void handleTextCommit(VQP::ByteView payload, const InputEnvironment& env);

// Types `text` as key-down/key-up pairs carrying runs of 20 UTF-16 code units.
void postTextCommit(std::u16string_view text, const InputEnvironment& env);

// UTF-16 code units of well-formed UTF-8, or nothing for malformed input.
std::optional<std::u16string> utf8ToUtf16(std::string_view bytes);

}  // namespace InputHandler
