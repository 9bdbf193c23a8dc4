/*
 * Shared helpers for the input tests: an environment with fakes, builders for wire payloads, and
 * builders and printing for events. A test encodes a payload, hands it to a handler together with
 * env, and compares what the recording poster took with events built in the ev namespace. The
 * payload builders mirror the byte order the handlers read, so they must change along with it.
 */
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "fakes/FakeElementLookup.h"
#include "fakes/RecordingPoster.h"
#include "input/InputHandler.h"
#include "protocol/Protocol.h"

// An input environment over a recording poster, a 1024 x 512 main display (powers of two keep
// mapped positions exact) and a clock the test sets.
struct InputFixture {
    std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
    double clock = 100.0;
    // Must stay below poster, which its initializer copies, since members are initialized in the
    // order of declaration. The lambda holds this, so a copied fixture would still read the first
    // one's clock.
    InputHandler::InputEnvironment env{poster, std::make_shared<FakeMainDisplay>(1024, 512),
                                       [this] { return clock; }};
};

// Thirteen bytes: two floats, the button bits, then two 16-bit scroll values with the high byte
// first. The cast to unsigned keeps the bit pattern before the shift, so -2 becomes 0xFF, 0xFE.
inline VQP::Bytes pointerPayload(float x, float y, uint8_t buttons, int16_t horizontal = 0,
                                 int16_t vertical = 0) {
    VQP::Bytes out(13);
    std::memcpy(out.data(), &x, 4);  // little-endian host, as the wire
    std::memcpy(out.data() + 4, &y, 4);
    out[8] = buttons;
    out[9] = static_cast<uint8_t>(static_cast<uint16_t>(horizontal) >> 8);
    out[10] = static_cast<uint8_t>(horizontal);
    out[11] = static_cast<uint8_t>(static_cast<uint16_t>(vertical) >> 8);
    out[12] = static_cast<uint8_t>(vertical);
    return out;
}

// The usage goes high byte first: 0x04 with no modifiers, pressed, gives 00 04 00 01.
inline VQP::Bytes keyPayload(uint16_t usage, uint8_t modifiers, bool down) {
    return {static_cast<uint8_t>(usage >> 8), static_cast<uint8_t>(usage), modifiers,
            static_cast<uint8_t>(down ? 1 : 0)};
}

// The length is written as given and not checked against the bytes, so a test can announce 10 and
// supply 8.
inline VQP::Bytes textPayload(uint16_t length, const std::string& bytes) {
    VQP::Bytes out{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Short constructors for expected events.
namespace ev {
using InputHandler::EventType;
using InputHandler::InputEvent;
// Fields not set here keep their defaults, which matters because expected events are compared as a
// whole.
inline InputEvent mouse(EventType type, uint8_t button, double x, double y,
                        std::optional<int64_t> state) {
    InputEvent e;
    e.type = type;
    e.button = button;
    e.x = x;
    e.y = y;
    e.clickState = state;
    return e;
}
inline InputEvent move(double x, double y) {
    return mouse(EventType::mouseMoved, 0, x, y, {});
}
inline InputEvent scroll(int32_t vertical, int32_t horizontal) {
    InputEvent e;
    e.type = EventType::scrollWheel;
    e.wheel1 = vertical;
    e.wheel2 = horizontal;
    return e;
}
inline InputEvent key(bool down, uint16_t code, std::optional<uint64_t> flags) {
    InputEvent e;
    e.type = down ? EventType::keyDown : EventType::keyUp;
    e.keyCode = code;
    e.flags = flags;
    return e;
}
inline InputEvent flags(uint16_t code, uint64_t value) {
    InputEvent e;
    e.type = EventType::flagsChanged;
    e.keyCode = code;
    e.flags = value;
    return e;
}
// Text travels as a key-down with code 0 and no flags. The missing flags tell its closing key-up
// from a real key 0.
inline InputEvent text(std::u16string run) {
    InputEvent e = key(true, 0, std::nullopt);
    e.unicode = std::move(run);
    return e;
}
}  // namespace ev

// Readable failure output for event lists.
inline std::ostream& operator<<(std::ostream& os, const InputHandler::InputEvent& e) {
    // The type and button are cast to int, as a uint8_t would print as a character. Of the text
    // only the number of code units is shown.
    os << "{type=" << int(e.type) << " button=" << int(e.button) << " x=" << e.x << " y=" << e.y
       << " state=" << (e.clickState ? std::to_string(*e.clickState) : "-") << " key=" << e.keyCode
       << " flags=" << (e.flags ? std::to_string(*e.flags) : "-") << " units=" << e.unicode.size()
       << " wheels=" << e.wheel1 << "," << e.wheel2 << "}";
    return os;
}
namespace InputHandler {
using ::operator<<;
}
