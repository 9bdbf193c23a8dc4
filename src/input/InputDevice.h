#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "input/MainDisplay.h"

namespace InputHandler {

// What a desktop backend supplies to the shared poster (InputPoster): the few
// calls that reach its desktop. The poster keeps the queue, the thread, the
// modifiers and what is held; the device only sends. Every call but
// displayArea() comes on the poster's thread, in order.
class InputDevice {
public:
    using Clock = std::chrono::steady_clock;

    // What a device may ask of the poster while it settles or types.
    class Pacing {
    public:
        virtual ~Pacing() = default;
        // Waits until `when`; false as soon as the poster is stopping.
        virtual bool pauseUntil(Clock::time_point when) = 0;
        virtual bool stopping() = 0;
    };

    virtual ~InputDevice() = default;

    // False when the device cannot reach its desktop at all (it has said why):
    // the poster then starts no thread and drops every event.
    virtual bool available() const { return true; }
    // The main display in desktop units. Any thread; never blocks.
    virtual MainDisplay::Area displayArea() = 0;

    // Once, before the first event.
    virtual void open(Pacing& /*pacing*/) {}
    // Before each event (a session or devices made on first use).
    virtual void prepare(Pacing& /*pacing*/) {}
    // Runs `work` (the calls below but type()) where the device may make its
    // requests, then sends them.
    virtual void batch(const std::function<void()>& work) { work(); }

    // Absolute move to a pixel of the desktop, in desktop units (the
    // compositor's logical layout, X11's root window): positions come mapped
    // onto the shown display (see mapToDesktop); a point outside every
    // display goes to the nearest (see areaAt).
    virtual void moveTo(double x, double y) = 0;
    // A button by its Linux code (BTN_LEFT, BTN_RIGHT, BTN_MIDDLE).
    virtual void button(unsigned code, bool down) = 0;
    // Wheel steps: wheel 1 positive scrolls up, wheel 2 positive left.
    virtual void scroll(int32_t wheel1, int32_t wheel2) = 0;
    // A key by its Linux input event code; modifiers come this way too.
    virtual void key(unsigned code, bool down) = 0;
    // The modifier flags held after a modifier key went down or up.
    virtual void modifiers(uint64_t /*flags*/) {}
    // Types `text` with no modifier held, outside a batch; `heldKeys` (Linux
    // codes) are held by the poster and must not be typed through. Stops
    // early once the pacing says the poster is stopping.
    virtual void type(std::u32string_view text, const std::set<unsigned>& heldKeys,
                      Pacing& pacing) = 0;

    // When tick() wants to run with no event waiting (nothing: never), and the
    // work itself; tick() also runs before each event.
    virtual std::optional<Clock::time_point> nextTick() { return std::nullopt; }
    virtual void tick() {}
    // Once, after the stop's releases.
    virtual void close() {}
};

// The pixel a position lands on within an extent of `extent` pixels: the far
// edge (v = extent) is the last pixel, not the first of a neighbour; positions
// outside are clamped and a position that is no number is 0.
double pixelWithin(double v, int extent);

}  // namespace InputHandler
