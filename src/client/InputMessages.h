#pragma once

// Payloads of the input and privacy messages the client sends, and the
// command-line forms that describe them.

#include <cstdint>
#include <string>
#include <vector>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

VQP::Bytes pointerPayload(float x, float y, uint8_t buttons, int16_t horizontal, int16_t vertical);
VQP::Bytes keyPayload(uint16_t usage, uint8_t modifiers, bool down);
// Fails for text over 65535 bytes (the length field); the server's own limit
// is left for it to enforce.
Expected<VQP::Bytes> textCommitPayload(const std::string& utf8);

// "X,Y" or "X,Y,BUTTONS": fractions of the picture shown and a button mask
// (bit 0 left, bit 1 right, bit 2 middle; decimal or 0x..).
struct PointerArgs {
    float x = 0.5f;
    float y = 0.5f;
    uint8_t buttons = 0;
};
Expected<PointerArgs> parsePointerArgs(const std::string& text, uint8_t defaultButtons);

// "H,V": scroll lines, signed 16-bit each.
Expected<std::pair<int16_t, int16_t>> parseScrollArgs(const std::string& text);

// "USAGE[,MODIFIERS[,down|up]]": HID usage and modifier byte (decimal or
// 0x..); without a direction the key goes down and up.
struct KeyArgs {
    uint16_t usage = 0;
    uint8_t modifiers = 0;
    enum class Direction { both, down, up } direction = Direction::both;
};
Expected<KeyArgs> parseKeyArgs(const std::string& text);

}  // namespace VQClient
