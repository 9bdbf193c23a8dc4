#include "platform/x11/X11InputPoster.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "platform/x11/MacKeyCodes.h"
#include "platform/x11/UnicodeTyper.h"
#include "platform/x11/X11Errors.h"
#include "platform/x11/X11Monitors.h"
#include "platform/x11/X11Threads.h"

using InputHandler::EventType;
using InputHandler::InputEvent;

namespace x11 {

namespace {

// Queued events beyond this are dropped (a stalled X server must not grow
// memory without bound); about a minute of fast pointer movement.
constexpr size_t kMaxQueued = 20000;
constexpr auto kGeometryRefresh = std::chrono::seconds(1);

struct ModifierKey {
    uint16_t virtualKey;
    uint64_t flag;
};
constexpr ModifierKey kModifierKeys[] = {
    {InputHandler::kKeyShift, InputHandler::kFlagShift},
    {InputHandler::kKeyControl, InputHandler::kFlagControl},
    {InputHandler::kKeyOption, InputHandler::kFlagOption},
    {InputHandler::kKeyCommand, InputHandler::kFlagCommand},
};

// X button numbers of the protocol's buttons 0 (left), 1 (right), 2 (middle).
unsigned xButton(uint8_t button) {
    return button == 1 ? 3 : (button == 2 ? 2 : 1);
}

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

}  // namespace

struct X11InputPoster::Thread {
    ::Display* display = nullptr;
    std::unique_ptr<ErrorWatch> errors;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<InputEvent> queue;
    bool stopping = false;
    bool overflowLogged = false;
    Rect monitor;  // guarded by mutex

    // Thread only.
    std::unique_ptr<UnicodeTyper> typer;
    std::set<unsigned> heldModifiers;  // X keycodes
    std::u16string pendingText;        // a high surrogate cut off by a run boundary
    bool textRunOpen = false;
    std::chrono::steady_clock::time_point geometryAt;
    std::thread worker;

    void readGeometry() {
        std::vector<DisplaySource::Display> monitors;
        std::string error;
        Rect rect;
        auto xlib = lockXlib();
        if (listMonitors(display, monitors, error) && !monitors.empty()) {
            rect = {monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height};
        }
        xlib.unlock();
        geometryAt = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        monitor = rect;
    }

    void run() {
        {
            auto xlib = lockXlib();
            typer = std::make_unique<UnicodeTyper>(display);
        }
        for (;;) {
            InputEvent event;
            {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, kGeometryRefresh, [&] { return stopping || !queue.empty(); });
                if (stopping) break;
                if (queue.empty()) {
                    lock.unlock();
                    readGeometry();
                    continue;
                }
                event = std::move(queue.front());
                queue.pop_front();
            }
            if (std::chrono::steady_clock::now() - geometryAt > kGeometryRefresh) readGeometry();
            // A Unicode run takes the Xlib lock itself, around its requests only.
            const bool text = event.type == EventType::keyDown && !event.unicode.empty();
            std::unique_lock<std::mutex> xlib;
            if (!text) xlib = lockXlib();
            inject(event);
            if (!xlib.owns_lock()) xlib = lockXlib();
            XFlush(display);
        }
        typer.reset();  // restores the mapping under the Xlib lock
        auto xlib = lockXlib();
        for (unsigned code : heldModifiers) XTestFakeKeyEvent(display, code, False, CurrentTime);
        heldModifiers.clear();
        XSync(display, False);
    }

    void moveTo(double x, double y) {
        Rect rect;
        {
            std::lock_guard lock(mutex);
            rect = monitor;
        }
        // The far edge (x = width) is the monitor's last pixel, not the first
        // pixel of its neighbour.
        auto place = [](double v, int origin, int extent) {
            const double last = std::max(0, extent - 1);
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

    void flagsChanged(const InputEvent& event) {
        for (const ModifierKey& m : kModifierKeys) {
            if (m.virtualKey != event.keyCode) continue;
            const auto code = keycodeForVirtualKey(m.virtualKey);
            if (!code) return;
            const bool down = event.flags && (*event.flags & m.flag);
            if (down == heldModifiers.contains(*code)) return;
            XTestFakeKeyEvent(display, *code, down, CurrentTime);
            if (down) {
                heldModifiers.insert(*code);
            } else {
                heldModifiers.erase(*code);
            }
        }
    }

    void typeRun(const std::u16string& run) {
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
                text.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else if (u < 0xD800 || u > 0xDFFF) {
                text.push_back(u);
            }  // an unpaired surrogate is no character
        }
        typer->type(text);
    }

    void inject(const InputEvent& event) {
        switch (event.type) {
            case EventType::mouseMoved:
            case EventType::leftMouseDragged:
            case EventType::rightMouseDragged:
            case EventType::otherMouseDragged:
                moveTo(event.x, event.y);
                break;
            case EventType::leftMouseDown:
            case EventType::rightMouseDown:
            case EventType::otherMouseDown:
            case EventType::leftMouseUp:
            case EventType::rightMouseUp:
            case EventType::otherMouseUp: {
                const bool down = event.type == EventType::leftMouseDown ||
                                  event.type == EventType::rightMouseDown ||
                                  event.type == EventType::otherMouseDown;
                moveTo(event.x, event.y);
                XTestFakeButtonEvent(display, xButton(event.button), down, CurrentTime);
                break;
            }
            case EventType::scrollWheel:
                clicks(event.wheel1 > 0 ? 4 : 5, std::abs(event.wheel1));
                clicks(event.wheel2 > 0 ? 6 : 7, std::abs(event.wheel2));
                break;
            case EventType::flagsChanged:
                flagsChanged(event);
                break;
            case EventType::keyDown:
                if (!event.unicode.empty()) {
                    textRunOpen = true;
                    typeRun(event.unicode);
                    break;
                }
                [[fallthrough]];
            case EventType::keyUp: {
                // The key-up that closes a Unicode run is no key of its own.
                if (event.type == EventType::keyUp && textRunOpen && event.keyCode == 0) {
                    textRunOpen = false;
                    break;
                }
                textRunOpen = false;
                if (auto code = keycodeForVirtualKey(event.keyCode)) {
                    XTestFakeKeyEvent(display, *code, event.type == EventType::keyDown,
                                      CurrentTime);
                }
                break;
            }
        }
    }
};

X11InputPoster::X11InputPoster(const std::string& displayName)
    : thread_(std::make_unique<Thread>()) {
    auto xlib = lockXlib();
    thread_->display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!thread_->display) {
        vqLog("input: cannot open X display — input events are dropped");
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
    xlib.unlock();
    thread_->readGeometry();
    thread_->worker = std::thread([t = thread_.get()] { t->run(); });
}

X11InputPoster::~X11InputPoster() {
    if (!thread_->display) return;
    {
        std::lock_guard lock(thread_->mutex);
        thread_->stopping = true;
    }
    thread_->wake.notify_all();
    thread_->worker.join();
    auto xlib = lockXlib();
    XCloseDisplay(thread_->display);  // may be what finds a lost display: watched still
    thread_->errors.reset();
}

void X11InputPoster::post(const InputEvent& event) {
    if (!thread_->display) return;
    {
        std::lock_guard lock(thread_->mutex);
        if (thread_->queue.size() >= kMaxQueued) {
            if (!thread_->overflowLogged) vqLog("input: X server not keeping up — dropping events");
            thread_->overflowLogged = true;
            return;
        }
        thread_->overflowLogged = false;
        thread_->queue.push_back(event);
    }
    thread_->wake.notify_one();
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
