/*
 * Injects mouse, scroll, key and text input through XTEST on a connection of its own. open()
 * creates the typer that type(), nextTick() and tick() depend on, and close() drops it again while
 * the connection is still up. moveTo(), button(), scroll() and key() only queue requests and take
 * no lock, so they belong inside batch(), which holds the Xlib lock and flushes at the end. The
 * monitor's geometry is refreshed from tick() and read by displayArea() under mutex_.
 */
#include "platform/x11/X11InputDevice.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/Log.h"
#include "platform/x11/UnicodeTyper.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11Threads.h"

namespace x11 {

namespace {

constexpr auto kGeometryRefresh = std::chrono::seconds(1);

// X keycodes are the Linux codes moved up by 8.
constexpr unsigned kKeycodeOffset = 8;

// X button numbers of the Linux button codes.
unsigned xButton(unsigned code) {
    // Code 0x111 gives button 3 and 0x112 gives button 2, as X counts the middle button before the
    // right one. Other codes count as the left button.
    constexpr unsigned kRight = 0x111, kMiddle = 0x112;
    return code == kRight ? 3 : (code == kMiddle ? 2 : 1);
}

}  // namespace

X11InputDevice::X11InputDevice(const std::string& displayName, bool headless) {
    auto xlib = lockXlib();
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display_) {
        if (!headless) vqLog("input: cannot open X display — input events are dropped");
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        vqLog("input: X server has no XTEST extension — input events are dropped");
        XCloseDisplay(display_);
        // A null display_ is what available() reports on, and it keeps the destructor from closing
        // the connection twice.
        display_ = nullptr;
        return;
    }
    errors_ = std::make_unique<ErrorWatch>(display_);
    // Released first because readGeometry() takes the Xlib lock itself.
    xlib.unlock();
    readGeometry();
}

X11InputDevice::~X11InputDevice() {
    if (!display_) return;
    auto xlib = lockXlib();
    XCloseDisplay(display_);  // may be what finds a lost display: watched still
    errors_.reset();
}

MainDisplay::Area X11InputDevice::displayArea() {
    std::lock_guard lock(mutex_);
    return {static_cast<double>(monitor_.width), static_cast<double>(monitor_.height),
            static_cast<double>(monitor_.x), static_cast<double>(monitor_.y)};
}

void X11InputDevice::readGeometry() {
    // Stays 0 x 0 if no monitor can be listed, and that is then published as the geometry.
    Rect rect;
    auto xlib = lockXlib();
    if (auto monitors = listMonitors(display_); monitors && !monitors->empty()) {
        const auto& primary = monitors->front();
        rect = {primary.x, primary.y, primary.width, primary.height};
    }
    // The Xlib lock is given up before mutex_ is taken, so displayArea() never waits for a server
    // round trip.
    xlib.unlock();
    // Set after a failed listing too, so the next try waits out the full interval.
    geometryAt_ = Clock::now();
    std::lock_guard lock(mutex_);
    monitor_ = rect;
}

void X11InputDevice::open(Pacing& /*pacing*/) {
    auto xlib = lockXlib();
    typer_ = std::make_unique<UnicodeTyper>(display_);
}

// The earlier of the two deadlines. With geometry read at 10.0 s and a key restore due at 10.4 s
// it returns 10.4 s, otherwise 11.0 s. Needs open() first.
std::optional<InputHandler::InputDevice::Clock::time_point> X11InputDevice::nextTick() {
    auto until = geometryAt_ + kGeometryRefresh;
    if (const auto restoreDue = typer_->restoreDue()) until = std::min(until, *restoreDue);
    return until;
}

// Checks each deadline by itself, so an early call does nothing and one call can serve both.
void X11InputDevice::tick() {
    const auto now = Clock::now();
    // The layout gets its keys back on this thread's timer, not in a text's way.
    if (const auto restoreDue = typer_->restoreDue(); restoreDue && *restoreDue <= now)
        typer_->restore();
    if (now - geometryAt_ >= kGeometryRefresh) readGeometry();
}

void X11InputDevice::close() {
    typer_.reset();  // restores the mapping
    auto xlib = lockXlib();
    // Waits until the server has processed everything sent, the restored mapping included.
    XSync(display_, False);
}

void X11InputDevice::batch(const std::function<void()>& work) {
    auto xlib = lockXlib();
    work();
    XFlush(display_);
}

// Desktop units are the root window's pixels.
void X11InputDevice::moveTo(double x, double y) {
    // Adds no monitor offset, since x and y already count root window pixels. 10.7 becomes 10, and
    // a value that is not finite becomes 0. Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(display_, -1, static_cast<int>(std::isfinite(x) ? std::floor(x) : 0),
                         static_cast<int>(std::isfinite(y) ? std::floor(y) : 0), CurrentTime);
}

void X11InputDevice::button(unsigned code, bool down) {
    XTestFakeButtonEvent(display_, xButton(code), down, CurrentTime);
}

void X11InputDevice::clicks(unsigned button, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
}

void X11InputDevice::scroll(int32_t wheel1, int32_t wheel2) {
    // X has no wheel events here, so each step is a press and release. A wheel1 of -3 clicks
    // button 5 three times; a value of 0 picks a button but clicks it zero times.
    clicks(wheel1 > 0 ? 4 : 5, std::abs(wheel1));
    clicks(wheel2 > 0 ? 6 : 7, std::abs(wheel2));
}

void X11InputDevice::key(unsigned code, bool down) {
    XTestFakeKeyEvent(display_, code + kKeycodeOffset, down, CurrentTime);
}

// Takes the Xlib lock around its requests only.
void X11InputDevice::type(std::u32string_view text, const std::set<unsigned>& heldKeys,
                          Pacing& pacing) {
    // The typer works in X keycodes, so the held Linux codes are shifted just as key() does: 30
    // becomes 38.
    std::set<unsigned> heldKeycodes;
    for (unsigned code : heldKeys) heldKeycodes.insert(code + kKeycodeOffset);
    typer_->type(text, heldKeycodes, [&](auto until) { return pacing.pauseUntil(until); });
}

}  // namespace x11
