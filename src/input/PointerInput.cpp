// Pointer injection: the POINTER payload, click series, drags and scrolling.
#include <algorithm>
#include <cmath>

#include "input/InputHandler.h"

namespace InputHandler {

namespace {

struct ButtonRow {
    uint8_t mask;
    uint8_t button;
    EventType down;
    EventType up;
    EventType drag;
};

// Walked in this order: left, right, middle.
constexpr ButtonRow kButtons[] = {
    {0x01, 0, EventType::leftMouseDown, EventType::leftMouseUp, EventType::leftMouseDragged},
    {0x02, 1, EventType::rightMouseDown, EventType::rightMouseUp, EventType::rightMouseDragged},
    {0x04, 2, EventType::otherMouseDown, EventType::otherMouseUp, EventType::otherMouseDragged},
};

// A little beyond 0 to 1, so positions slightly outside the picture are still accepted.
constexpr float kMinCoordinate = -0.05f;
constexpr float kMaxCoordinate = 1.05f;

InputEvent mouseEvent(EventType type, uint8_t button, double x, double y,
                      std::optional<int64_t> clickState) {
    InputEvent event;
    event.type = type;
    event.button = button;
    event.x = x;
    event.y = y;
    event.clickState = clickState;
    return event;
}

bool inRange(float v) {
    return std::isfinite(v) && v >= kMinCoordinate && v <= kMaxCoordinate;
}

}  // namespace

// Asks shownView on each call, so a mapping follows a display that has moved; the main display
// serves when it is unset or returns nothing.
DisplayView PointerState::view(const MainDisplay::Area& mainDisplay) const {
    if (shownView) {
        if (auto shown = shownView()) return *shown;
    }
    return DisplayView{mainDisplay};
}

void PointerState::update(float xN, float yN, uint8_t buttons, const InputEnvironment& env) {
    lastX = xN;
    lastY = yN;
    // Only the first held button in table order drags, so one update posts at most one drag.
    uint8_t primary = 0;
    for (const ButtonRow& row : kButtons) {
        if (buttons & row.mask) {
            primary = row.mask;
            break;
        }
    }
    const DesktopPoint point = mapToDesktop(view(env.displayArea()), xN, yN);
    const double px = point.x;
    const double py = point.y;
    // Bits that differ from the last update: prev 0x01 and buttons 0x03 give pressed 0x02 and
    // released 0, so the left button drags and the right goes down.
    const uint8_t pressed = buttons & ~prev;
    const uint8_t released = prev & ~buttons;

    for (const ButtonRow& row : kButtons) {
        auto found = lastClick.find(row.mask);
        // Releases and drags repeat the click count of the press they belong to, or 1 if none is
        // recorded.
        const int64_t lastState = found == lastClick.end() ? 1 : found->second.state;
        if (pressed & row.mask) {
            const double now = env.now();
            int64_t state = 1;
            // A press continues the series when it is close enough in time and position to the
            // previous press of the same button. The count keeps rising, so a third quick press
            // gets 3.
            if (found != lastClick.end() && now - found->second.t <= doubleClickInterval &&
                std::abs(px - found->second.x) <= sameSpotPx &&
                std::abs(py - found->second.y) <= sameSpotPx) {
                state = found->second.state + 1;
            }
            lastClick[row.mask] = ClickInfo{now, px, py, state};
            env.post(mouseEvent(row.down, row.button, px, py, state));
        } else if (released & row.mask) {
            env.post(mouseEvent(row.up, row.button, px, py, lastState));
        } else if (row.mask == primary) {
            env.post(mouseEvent(row.drag, row.button, px, py, lastState));
        }
    }
    // A release has already posted the position, so a plain move needs both states empty. prev may
    // be overwritten only after this test.
    if (buttons == 0 && prev == 0) {
        env.post(mouseEvent(EventType::mouseMoved, 0, px, py, std::nullopt));
    }
    prev = buttons;
}

void handlePointer(PointerState& pointer, VQP::ByteView payload, const InputEnvironment& env) {
    if (payload.size() < 13) return;
    const float x = VQP::f32LE(payload, 0);
    const float y = VQP::f32LE(payload, 4);
    // A bad position discards the whole message, with its buttons and scrolling, and leaves prev
    // as it was.
    if (!inRange(x) || !inRange(y)) return;
    const uint8_t buttons = payload[8];
    // The cast restores the sign: 0xFFFF is -1.
    const auto horizontal = static_cast<int16_t>(VQP::u16BE(payload, 9));
    const auto vertical = static_cast<int16_t>(VQP::u16BE(payload, 11));
    // Runs before the scroll is posted, so the pointer is already at the new position when the
    // wheel turns.
    pointer.update(x, y, buttons, env);
    if (horizontal == 0 && vertical == 0) return;
    InputEvent scroll;
    scroll.type = EventType::scrollWheel;
    // One message may not hold the injecting thread for seconds (see kMaxScrollLines).
    scroll.wheel1 = std::clamp<int32_t>(vertical, -kMaxScrollLines, kMaxScrollLines);
    scroll.wheel2 = std::clamp<int32_t>(horizontal, -kMaxScrollLines, kMaxScrollLines);
    env.post(scroll);
}

}  // namespace InputHandler
