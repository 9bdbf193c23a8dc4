#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace InputHandler {

// The kinds of input event the handlers post. They never travel on the wire;
// docs/PROTOCOL.md ("Input events") lists the values and the messages each
// comes from, so logs and tests can name them by number.
enum class EventType : uint8_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    flagsChanged = 12,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// Modifier flags carried by keyboard events.
constexpr uint64_t kFlagShift = 0x20000;
constexpr uint64_t kFlagControl = 0x40000;
constexpr uint64_t kFlagOption = 0x80000;
constexpr uint64_t kFlagCommand = 0x100000;

// Virtual key codes of the four modifier keys.
constexpr uint16_t kKeyShift = 56;
constexpr uint16_t kKeyControl = 59;
constexpr uint16_t kKeyOption = 58;
constexpr uint16_t kKeyCommand = 55;

// Most wheel clicks one scroll event may produce on either axis: one line is
// one click, and 60 clicks (about 180 lines in common toolkits, several
// screens) is more than any one gesture frame of a phone scrolls, while the
// injecting thread spends well under 10 ms on them. Larger values are cut.
constexpr int32_t kMaxScrollLines = 60;

// One event as the handlers build it; only the fields of its kind are used.
struct InputEvent {
    EventType type = EventType::mouseMoved;

    // Mouse events: button number (0 left, 1 right, 2 middle) and position in
    // desktop units (the desktop's layout: X11's root window, a compositor's
    // logical space); the click state is absent where none is set (moves).
    uint8_t button = 0;
    double x = 0;
    double y = 0;
    std::optional<int64_t> clickState;

    // Keyboard and flags-changed events: virtual key code and the flags set
    // on the event (absent: not set). A key-down may carry a run of UTF-16
    // code units to type instead of its key.
    uint16_t keyCode = 0;
    std::optional<uint64_t> flags;
    std::u16string unicode;

    // Scroll events, in lines: wheel 1 vertical, wheel 2 horizontal.
    int32_t wheel1 = 0;
    int32_t wheel2 = 0;

    bool operator==(const InputEvent&) const = default;
};

// Delivers input events into the desktop. Called on session queues, so it
// must not block: an adapter queues the event for its own thread. Posting
// reports nothing back.
class EventPoster {
public:
    virtual ~EventPoster() = default;
    virtual void post(const InputEvent& event) = 0;
};

}  // namespace InputHandler
