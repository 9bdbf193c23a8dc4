/*
 * Carries queued input events to the X server from a worker thread. post() only pushes into the
 * queue and wakes the worker, whose run() pops one event at a time and either types it as text or
 * injects it through XTEST. The worker records the modifiers, keys and buttons it has pressed, so
 * that stopping can release them although queued events are dropped. Between events it also
 * re-reads the monitor's geometry and gives borrowed keycodes back. The mutex guards what callers
 * share with the worker; requests on the connection need the Xlib lock.
 */
#include "platform/x11/X11InputPoster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "input/InputQueue.h"
#include "input/ModifierChanges.h"
#include "platform/common/VirtualKeyCodes.h"
#include "platform/x11/UnicodeTyper.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11Threads.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::isText;

namespace x11 {

namespace {

constexpr auto kGeometryRefresh = std::chrono::seconds(1);

// X button numbers of the protocol's buttons 0 (left), 1 (right), 2 (middle).
unsigned xButton(uint8_t button) {
    // X counts the middle button before the right one, so protocol button 1 becomes 3 while 2
    // stays 2. Other values count as the left button.
    return button == 1 ? 3 : (button == 2 ? 2 : 1);
}

// X keycodes are the evdev codes moved up by 8.
std::optional<unsigned> keycodeForVirtualKey(uint16_t virtualKey) {
    const auto evdev = common::evdevCodeForVirtualKey(virtualKey);
    if (!evdev) return std::nullopt;
    return *evdev + 8;
}

bool isButtonDown(EventType type) {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
           type == EventType::otherMouseDown;
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

}  // namespace

// Everything the worker needs, kept at a fixed address on the heap because the worker holds a
// plain pointer to it. The constructor fills it before the worker starts, and the destructor joins
// the worker before closing the display.
struct X11InputPoster::Thread {
    ::Display* display = nullptr;
    std::unique_ptr<ErrorWatch> errors;

    // moveTo() takes this while inject()'s caller holds the Xlib lock, so the order is Xlib first.
    // Taking the Xlib lock while holding this mutex could deadlock.
    std::mutex mutex;
    std::condition_variable wake;
    InputHandler::InputQueue queue;  // guarded by mutex
    bool stopping = false;
    Rect monitor;  // guarded by mutex

    // Thread only. What this connection's XTest device holds, so the stop can
    // let go of all of it whatever is still queued.
    std::unique_ptr<UnicodeTyper> typer;
    // Changed only by setModifier(), together with the key event it sends, so it mirrors what this
    // device holds down.
    uint64_t heldFlags = 0;          // modifier flags pressed
    std::set<unsigned> heldKeys;     // X keycodes, modifiers aside
    std::set<unsigned> heldButtons;  // X buttons
    std::u16string pendingText;      // a high surrogate cut off by a run boundary
    std::chrono::steady_clock::time_point geometryAt;
    std::thread worker;

    // Runs once in the constructor before the worker exists, then only on the worker. If no
    // monitor can be listed the geometry becomes 0 x 0.
    void readGeometry() {
        Rect rect;
        auto xlib = lockXlib();
        if (auto monitors = listMonitors(display); monitors && !monitors->empty()) {
            const auto& primary = monitors->front();
            rect = {primary.x, primary.y, primary.width, primary.height};
        }
        // Given up before the mutex is taken, so that size() and origin() do not wait for the
        // server.
        xlib.unlock();
        geometryAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        monitor = rect;
    }

    // Waits until `until`; false as soon as the poster is stopping.
    bool pauseUntil(std::chrono::steady_clock::time_point until) {
        std::unique_lock lock(mutex);
        // The wait returns the value of `stopping`, so reaching the deadline gives true and a stop
        // gives false, at once if it was already set. The mutex is free during the wait, so post()
        // can go on queueing.
        return !wake.wait_until(lock, until, [&] { return stopping; });
    }

    void run() {
        {
            auto xlib = lockXlib();
            typer = std::make_unique<UnicodeTyper>(display);
        }
        for (;;) {
            std::optional<InputEvent> event;
            // Read without the mutex, since only this thread uses the typer.
            const auto restoreDue = typer->restoreDue();
            {
                std::unique_lock lock(mutex);
                auto until = geometryAt + kGeometryRefresh;
                if (restoreDue) until = std::min(until, *restoreDue);
                // Wakes for a stop, an event or the nearer of the two deadlines. The condition is
                // tested before sleeping, so events queued during the last injection are taken
                // without delay.
                wake.wait_until(lock, until, [&] { return stopping || !queue.empty(); });
                // Moves, text and presses not injected yet are dropped; releaseAll()
                // lets go of everything pressed, whatever releases were queued.
                if (stopping) {
                    queue.clear();
                    break;
                }
                event = queue.pop();
            }
            const auto now = std::chrono::steady_clock::now();
            // The layout gets its keys back on this thread's timer, not in a text's way.
            if (restoreDue && *restoreDue <= now) typer->restore();
            // Comes before the event is injected, so a move after a long idle time uses the
            // current geometry.
            if (now - geometryAt >= kGeometryRefresh) readGeometry();
            // A wake caused by a deadline alone brings no event.
            if (!event) continue;
            if (isText(*event)) {
                typeRun(event->unicode);  // takes the Xlib lock around its requests only
                continue;
            }
            auto xlib = lockXlib();
            inject(*event);
            XFlush(display);
        }
        // Both steps need the connection, which the destructor closes only after this thread has
        // ended.
        typer.reset();  // restores the mapping
        releaseAll();
    }

    // Releases buttons, keys and modifiers from the records of what was pressed, so releases still
    // waiting in the queue are not needed.
    void releaseAll() {
        auto xlib = lockXlib();
        for (unsigned button : heldButtons)
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        for (unsigned code : heldKeys) XTestFakeKeyEvent(display, code, False, CurrentTime);
        heldButtons.clear();
        heldKeys.clear();
        setModifiers(0);
        // Waits for the server to process the releases before the thread ends and the connection
        // is closed.
        XSync(display, False);
    }

    void moveTo(double x, double y) {
        Rect rect;
        {
            std::lock_guard lock(mutex);
            // Copied under the mutex, so origin and extent come from the same reading.
            rect = monitor;
        }
        // The far edge (x = width) is the monitor's last pixel, not the first
        // pixel of its neighbour.
        auto place = [](double v, int origin, int extent) {
            // Never below 0, so the clamp keeps a valid range even for a 0 x 0 monitor.
            const double last = std::max(0, extent - 1);
            // On a monitor 1920 wide with origin 1280, x = 1920 is clamped to 1919 and lands on
            // root pixel 3199. A value that is not finite becomes 0, the monitor's near edge.
            const double clamped = std::clamp(std::isfinite(v) ? std::floor(v) : 0.0, 0.0, last);
            return origin + static_cast<int>(clamped);
        };
        XTestFakeMotionEvent(display, -1, place(x, rect.x, rect.width),
                             place(y, rect.y, rect.height), CurrentTime);
    }

    void clicks(unsigned button, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
        }
    }

    void setModifier(uint16_t virtualKey, uint64_t flag, bool down) {
        // Already in the wanted state: sending it again would add a needless key event.
        if (down == ((heldFlags & flag) != 0)) return;
        const auto code = keycodeForVirtualKey(virtualKey);
        // Leaves heldFlags alone, since no key was pressed that would have to be released later.
        if (!code) return;
        XTestFakeKeyEvent(display, *code, down, CurrentTime);
        heldFlags = down ? heldFlags | flag : heldFlags & ~flag;
    }

    // Brings the modifiers this device holds to exactly `flags`.
    void setModifiers(uint64_t flags) {
        for (const auto& change : InputHandler::modifierChanges(heldFlags, flags)) {
            setModifier(change.keyCode, change.flag, change.down);
        }
    }

    void flagsChanged(const InputEvent& event) {
        // Going from no flags to all flags is used here as a table that pairs modifier keys with
        // their flags. Only the entry of the event's own key is acted on, and the other modifiers
        // stay as they are.
        for (const auto& change : InputHandler::modifierChanges(0, ~uint64_t{0})) {
            if (change.keyCode != event.keyCode) continue;
            // An event without flags counts as a release.
            setModifier(change.keyCode, change.flag, event.flags && (*event.flags & change.flag));
        }
    }

    // Turns one UTF-16 run into code points and types them. Modifiers are released first and not
    // pressed again here; a later key event brings back the ones its flags name.
    void typeRun(const std::u16string& run) {
        // Puts a high surrogate kept from the previous run in front, so a pair split over two runs
        // is joined again.
        std::u16string units = std::exchange(pendingText, {}) + run;
        // Keep a high surrogate whose low half comes with the next run.
        if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
            pendingText = units.back();
            units.pop_back();
        }
        std::u32string text;
        for (size_t i = 0; i < units.size(); ++i) {
            const char16_t u = units[i];
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                units[i + 1] <= 0xDFFF) {
                // Joins a pair into one code point and skips its second half. For D83D DE00:
                // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                text.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else if (u < 0xD800 || u > 0xDFFF) {
                text.push_back(u);
            }  // an unpaired surrogate is no character
        }
        {
            // Text carries no modifiers: a Control held by an earlier key must not reach it.
            auto xlib = lockXlib();
            setModifiers(0);
            XFlush(display);
        }
        // Called without the Xlib lock and without the mutex: pauseUntil() takes the mutex itself,
        // and other users of Xlib can go on during pauses.
        typer->type(text, heldKeys, [this](auto until) { return pauseUntil(until); });
    }

    void key(const InputEvent& event) {
        const auto code = keycodeForVirtualKey(event.keyCode);
        if (!code) return;
        // A key message's flags replace the modifiers held (clean-up releases carry none).
        if (event.flags) setModifiers(*event.flags);
        const bool down = event.type == EventType::keyDown;
        XTestFakeKeyEvent(display, *code, down, CurrentTime);
        if (down) {
            // A repeated press of a held key is recorded once, so one release clears it.
            heldKeys.insert(*code);
        } else {
            heldKeys.erase(*code);
        }
    }

    void inject(const InputEvent& event) {
        switch (event.type) {
            case EventType::mouseMoved:
            case EventType::leftMouseDragged:
            case EventType::rightMouseDragged:
            case EventType::otherMouseDragged:
                // A drag is only a move, since the button pressed earlier is still held on this
                // device.
                moveTo(event.x, event.y);
                break;
            case EventType::leftMouseDown:
            case EventType::rightMouseDown:
            case EventType::otherMouseDown:
            case EventType::leftMouseUp:
            case EventType::rightMouseUp:
            case EventType::otherMouseUp: {
                const bool down = isButtonDown(event.type);
                const unsigned button = xButton(event.button);
                // The pointer is placed first, so the press or release happens at the event's own
                // position even if no move came before it.
                moveTo(event.x, event.y);
                XTestFakeButtonEvent(display, button, down, CurrentTime);
                if (down) {
                    heldButtons.insert(button);
                } else {
                    heldButtons.erase(button);
                }
                break;
            }
            case EventType::scrollWheel:
                // Each step is one press and release at the pointer's present position. A wheel1
                // of 2 clicks button 4 twice; a value of 0 sends nothing.
                clicks(event.wheel1 > 0 ? 4 : 5, std::abs(event.wheel1));
                clicks(event.wheel2 > 0 ? 6 : 7, std::abs(event.wheel2));
                break;
            case EventType::flagsChanged:
                flagsChanged(event);
                break;
            case EventType::keyDown:
            case EventType::keyUp:
                key(event);
                break;
        }
    }
};

// Without a display or XTEST no worker is started and the display stays null. post() then drops
// its events, and size() reports 0 x 0.
X11InputPoster::X11InputPoster(const std::string& displayName, bool headless)
    : thread_(std::make_unique<Thread>()) {
    auto xlib = lockXlib();
    thread_->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!thread_->display) {
        if (!headless) vqLog("input: cannot open X display — input events are dropped");
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(thread_->display, &event, &error, &major, &minor)) {
        vqLog("input: X server has no XTEST extension — input events are dropped");
        XCloseDisplay(thread_->display);
        thread_->display = nullptr;
        return;
    }
    thread_->errors = std::make_unique<ErrorWatch>(thread_->display);
    // readGeometry() takes the lock itself.
    xlib.unlock();
    thread_->readGeometry();
    // Started last, when display, watch and geometry are in place, so size() and origin() already
    // have a reading once the constructor returns.
    thread_->worker = std::thread([t = thread_.get()] { t->run(); });
}

X11InputPoster::~X11InputPoster() {
    if (!thread_->display) return;
    {
        std::lock_guard lock(thread_->mutex);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        thread_->stopping = true;
    }
    thread_->wake.notify_all();
    // Done before the Xlib lock is taken: the worker needs that lock for its final releases, and
    // joining while holding it would deadlock.
    thread_->worker.join();
    auto xlib = lockXlib();
    XCloseDisplay(thread_->display);  // may be what finds a lost display: watched still
    thread_->errors.reset();
}

void X11InputPoster::post(const InputEvent& event) {
    if (!thread_->display) return;
    std::optional<std::string> line;
    {
        std::lock_guard lock(thread_->mutex);
        // The queue may hand back a line to log. It is written after the mutex is released, so
        // logging does not hold up the worker.
        line = thread_->queue.pushNoting(event, "X server");
    }
    thread_->wake.notify_one();
    if (line) vqLog(*line);
}

MainDisplay::Size X11InputPoster::size() {
    std::lock_guard lock(thread_->mutex);
    return {static_cast<double>(thread_->monitor.width),
            static_cast<double>(thread_->monitor.height)};
}

std::pair<int, int> X11InputPoster::origin() {
    std::lock_guard lock(thread_->mutex);
    return {thread_->monitor.x, thread_->monitor.y};
}

}  // namespace x11
