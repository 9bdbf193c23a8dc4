#include "platform/gnome/GnomeInputPoster.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/Log.h"
#include "input/InputQueue.h"
#include "input/ModifierChanges.h"
#include "keys/Utf8.h"
#include "platform/common/Utf16Text.h"
#include "platform/common/VirtualKeyCodes.h"
#include "platform/gnome/ClipboardPaste.h"
#include "platform/gnome/TextRuns.h"
#include "platform/gnome/WaylandKeymap.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::isText;

namespace gnome {

namespace {

// Linux button codes of the protocol's buttons 0 (left), 1 (right), 2 (middle).
int evdevButton(uint8_t button) {
    constexpr int kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;
    return button == 1 ? kRight : (button == 2 ? kMiddle : kLeft);
}

constexpr auto kDeviceSettle = std::chrono::milliseconds(100);

bool isButtonDown(EventType type) {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
           type == EventType::otherMouseDown;
}

}  // namespace

struct GnomeInputPoster::Thread {
    std::shared_ptr<MutterBus> bus;
    std::shared_ptr<MutterRemoteDesktop> desktop;

    std::mutex mutex;
    std::condition_variable wake;
    InputHandler::InputQueue queue;  // guarded by mutex
    bool stopping = false;

    // Thread only: what this poster holds, so the stop lets go of all of it.
    uint64_t heldFlags = 0;
    std::set<unsigned> heldKeys;  // evdev codes, modifiers aside
    std::set<int> heldButtons;    // evdev button codes
    std::u16string pendingText;   // a high surrogate cut off by a run boundary
    bool failing = false;         // the last call failed (logged once per outage)
    std::unique_ptr<WaylandKeymap> keymap;
    std::unique_ptr<ClipboardPaste> paste;
    std::thread worker;

    void run() {
        if (auto monitor = desktop->refreshPrimary(); !monitor) vqLog("input: " + monitor.error());
        keymap = std::make_unique<WaylandKeymap>();
        keymap->open();
        paste = std::make_unique<ClipboardPaste>(desktop, *keymap);
        for (;;) {
            std::optional<InputEvent> event;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                // Moves, text and presses not injected yet are dropped; releaseAll()
                // lets go of everything pressed, whatever releases were queued.
                if (stopping) {
                    queue.clear();
                    break;
                }
                event = queue.pop();
            }
            if (!desktop->live()) startSession();
            if (isText(*event)) {
                typeRun(event->unicode);
            } else {
                inject(*event);
            }
        }
        releaseAll();
    }

    // The session starts on the first event: the compositor shows that the
    // desktop is remote-controlled while one runs. Its new devices reach the
    // applications after a round trip of theirs: without the pause the first
    // press would find no keyboard or pointer there yet.
    void startSession() {
        check(desktop->ensureStarted());
        if (failing) return;
        keymap->refresh();  // a compositor without a keyboard has the session's now
        std::this_thread::sleep_for(kDeviceSettle);
    }

    // One line when calls start failing, none for the rest of the outage.
    void check(const Expected<void>& sent) {
        if (!sent && !failing) vqLog("input: " + sent.error() + " \u2014 input events are dropped");
        failing = !sent;
    }

    void releaseAll() {
        for (int button : heldButtons) check(desktop->pointerButton(button, false));
        for (unsigned code : heldKeys) check(desktop->keyboardKeycode(code, false));
        heldButtons.clear();
        heldKeys.clear();
        setModifiers(0);
    }

    void moveTo(double x, double y) {
        const auto monitor = desktop->primary();
        const int width = monitor ? monitor->width : 0;
        const int height = monitor ? monitor->height : 0;
        // The far edge (x = width) is the monitor's last pixel.
        auto place = [](double v, int extent) {
            const double last = std::max(0, extent - 1);
            return std::clamp(std::isfinite(v) ? std::floor(v) : 0.0, 0.0, last);
        };
        check(desktop->pointerMotionAbsolute(place(x, width), place(y, height)));
    }

    void setModifier(uint16_t virtualKey, uint64_t flag, bool down) {
        if (down == ((heldFlags & flag) != 0)) return;
        const auto code = common::evdevCodeForVirtualKey(virtualKey);
        if (!code) return;
        check(desktop->keyboardKeycode(*code, down));
        heldFlags = down ? heldFlags | flag : heldFlags & ~flag;
    }

    void setModifiers(uint64_t flags) {
        for (const auto& change : InputHandler::modifierChanges(heldFlags, flags))
            setModifier(change.keyCode, change.flag, change.down);
    }

    void flagsChanged(const InputEvent& event) {
        for (const auto& change : InputHandler::modifierChanges(0, ~uint64_t{0})) {
            if (change.keyCode != event.keyCode) continue;
            setModifier(change.keyCode, change.flag, event.flags && (*event.flags & change.flag));
        }
    }

    void typeRun(const std::u16string& units) {
        const std::u32string text = common::decodeUtf16(pendingText, units);
        if (text.empty()) return;
        // Text carries no modifiers: a Control held by an earlier key must not reach it.
        setModifiers(0);
        keymap->refresh();
        auto typable = [&](char32_t c) { return keymap->keysymFor(c).has_value(); };
        for (const auto& run : splitTextRuns(text, typable)) {
            if (stoppingNow()) return;
            if (run.pasted) {
                paste->paste(Utf8::encode(run.text));
                continue;
            }
            for (char32_t c : run.text) {
                const uint32_t keysym = *keymap->keysymFor(c);
                check(desktop->keyboardKeysym(keysym, true));
                check(desktop->keyboardKeysym(keysym, false));
            }
        }
    }

    bool stoppingNow() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void key(const InputEvent& event) {
        const auto code = common::evdevCodeForVirtualKey(event.keyCode);
        if (!code) return;
        // A key message's flags replace the modifiers held (clean-up releases carry none).
        if (event.flags) setModifiers(*event.flags);
        const bool down = event.type == EventType::keyDown;
        check(desktop->keyboardKeycode(*code, down));
        if (down) {
            heldKeys.insert(*code);
        } else {
            heldKeys.erase(*code);
        }
    }

    // Wheel 1 positive scrolls up and wheel 2 positive left, as the X11 path's
    // buttons 4 and 6; the compositor's vertical steps go down, its horizontal
    // ones left.
    void scroll(const InputEvent& event) {
        if (event.wheel1 != 0) check(desktop->pointerAxisDiscrete(0, -event.wheel1));
        if (event.wheel2 != 0) check(desktop->pointerAxisDiscrete(1, event.wheel2));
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
                const bool down = isButtonDown(event.type);
                const int button = evdevButton(event.button);
                moveTo(event.x, event.y);
                check(desktop->pointerButton(button, down));
                if (down) {
                    heldButtons.insert(button);
                } else {
                    heldButtons.erase(button);
                }
                break;
            }
            case EventType::scrollWheel:
                scroll(event);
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

GnomeInputPoster::GnomeInputPoster(std::shared_ptr<MutterBus> bus,
                                   std::shared_ptr<MutterRemoteDesktop> desktop)
    : thread_(std::make_unique<Thread>()) {
    thread_->bus = std::move(bus);
    thread_->desktop = std::move(desktop);
    thread_->worker = std::thread([t = thread_.get()] { t->run(); });
}

GnomeInputPoster::~GnomeInputPoster() {
    {
        std::lock_guard lock(thread_->mutex);
        thread_->stopping = true;
    }
    thread_->wake.notify_all();
    thread_->worker.join();
}

void GnomeInputPoster::post(const InputEvent& event) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(thread_->mutex);
        line = thread_->queue.pushNoting(event, "compositor");
    }
    thread_->wake.notify_one();
    if (line) vqLog(*line);
}

MainDisplay::Size GnomeInputPoster::size() {
    const auto monitor = thread_->desktop->primary();
    if (!monitor) return {};
    return {static_cast<double>(monitor->width), static_cast<double>(monitor->height)};
}

}  // namespace gnome
