/*
 * Carries events from the posting threads to one worker thread that drives the device. post()
 * queues under mutex_ and wakes run(), which pops one event at a time and injects it with the lock
 * released, so a slow device does not hold up post(). The held sets and heldFlags_ are used by the
 * worker alone and need no lock. They let a key event change just the modifiers that differ, and
 * let the stop release whatever is still down.
 */
#include "input/InputPoster.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "base/Log.h"
#include "input/ModifierChanges.h"
#include "input/Utf16Text.h"
#include "input/VirtualKeyCodes.h"

namespace InputHandler {

namespace {

// Linux button codes of the protocol's buttons 0 (left), 1 (right), 2 (middle).
unsigned linuxButton(uint8_t button) {
    constexpr unsigned kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;
    // Any button number other than 1 and 2 is sent as the left button.
    return button == 1 ? kRight : (button == 2 ? kMiddle : kLeft);
}

bool isButtonDown(EventType type) {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
           type == EventType::otherMouseDown;
}

}  // namespace

double pixelWithin(double v, int extent) {
    const double last = std::max(0, extent - 1);
    // With an extent of 1920, 1920.0 gives 1919 and 12.7 gives 12; an extent of 0 gives 0, because
    // `last` never drops below the lower bound.
    return std::clamp(std::isfinite(v) ? std::floor(v) : 0.0, 0.0, last);
}

InputPoster::InputPoster(std::shared_ptr<InputDevice> device, std::string injector)
    : device_(std::move(device)), injector_(std::move(injector)) {
    // For an unavailable device worker_ stays unjoinable, which is what post() and the destructor
    // test before doing anything.
    if (device_->available()) worker_ = std::thread([this] { run(); });
}

InputPoster::~InputPoster() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so the worker cannot miss the wake-up between testing the flag and
        // going to sleep.
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

void InputPoster::post(const InputEvent& event) {
    if (!worker_.joinable()) return;
    std::optional<std::string> line;
    {
        std::lock_guard lock(mutex_);
        line = queue_.pushNoting(event, injector_);
    }
    wake_.notify_one();
    // Logged after the lock is released, so that writing the line delays neither the worker nor
    // other posters.
    if (line) vqLog(*line);
}

MainDisplay::Area InputPoster::area() {
    return device_->displayArea();
}

bool InputPoster::pauseUntil(InputDevice::Clock::time_point when) {
    std::unique_lock lock(mutex_);
    // The wait returns the flag's value, hence the negation. An event posted meanwhile wakes the
    // thread but does not end the pause.
    return !wake_.wait_until(lock, when, [&] { return stopping_; });
}

bool InputPoster::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void InputPoster::run() {
    device_->open(*this);
    for (;;) {
        std::optional<InputEvent> event;
        {
            std::unique_lock lock(mutex_);
            const auto ready = [&] { return stopping_ || !queue_.empty(); };
            if (const auto due = device_->nextTick()) {
                wake_.wait_until(lock, *due, ready);
            } else {
                wake_.wait(lock, ready);
            }
            // Moves, text and presses not injected yet are dropped; releaseAll()
            // lets go of everything pressed, whatever releases were queued.
            if (stopping_) {
                queue_.clear();
                break;
            }
            event = queue_.pop();
        }
        device_->tick();
        // A wait that ended because a tick was due leaves nothing to inject; the loop goes back to
        // ask for the next due time.
        if (!event) continue;
        device_->prepare(*this);
        if (isText(*event)) {
            // type() has to run outside a batch, so typeRun() batches just the modifier release
            // before it.
            typeRun(event->unicode);
        } else {
            device_->batch([&] { inject(*event); });
        }
    }
    device_->batch([&] { releaseAll(); });
    device_->close();
}

void InputPoster::releaseAll() {
    for (unsigned button : heldButtons_) device_->button(button, false);
    for (unsigned code : heldKeys_) device_->key(code, false);
    heldButtons_.clear();
    heldKeys_.clear();
    setModifiers(0);
}

void InputPoster::setModifier(uint16_t virtualKey, uint64_t flag, bool down) {
    if (down == ((heldFlags_ & flag) != 0)) return;
    const auto code = evdevCodeForVirtualKey(virtualKey);
    if (!code) return;
    device_->key(*code, down);
    // Recorded only after the key was sent: a modifier without a Linux code returns above and
    // never counts as held.
    heldFlags_ = down ? heldFlags_ | flag : heldFlags_ & ~flag;
    device_->modifiers(heldFlags_);
}

void InputPoster::setModifiers(uint64_t flags) {
    // With Shift held (0x20000) and Control wanted (0x40000), Shift is released and Control
    // pressed; a modifier in both sets is left alone.
    for (const auto& change : modifierChanges(heldFlags_, flags))
        setModifier(change.keyCode, change.flag, change.down);
}

void InputPoster::flagsChanged(const InputEvent& event) {
    // The change from no flags to all of them serves as a table from key code to flag. Nothing is
    // sent for an unlisted code, and absent event flags mean release.
    for (const auto& change : modifierChanges(0, ~uint64_t{0})) {
        if (change.keyCode != event.keyCode) continue;
        setModifier(change.keyCode, change.flag, event.flags && (*event.flags & change.flag));
    }
}

void InputPoster::typeRun(const std::u16string& units) {
    // A run may end in the middle of a surrogate pair. pendingText_ keeps that half for the next
    // run, so a call can yield no text yet.
    const std::u32string text = decodeUtf16(pendingText_, units);
    if (text.empty()) return;
    // Text carries no modifiers: a Control held by an earlier key must not reach it.
    device_->batch([&] { setModifiers(0); });
    device_->type(text, heldKeys_, *this);
}

void InputPoster::key(const InputEvent& event) {
    const auto code = evdevCodeForVirtualKey(event.keyCode);
    if (!code) return;
    // A key message's flags replace the modifiers held (clean-up releases carry none).
    if (event.flags) setModifiers(*event.flags);
    const bool down = event.type == EventType::keyDown;
    device_->key(*code, down);
    if (down) {
        heldKeys_.insert(*code);
    } else {
        heldKeys_.erase(*code);
    }
}

void InputPoster::pointerButton(const InputEvent& event) {
    const bool down = isButtonDown(event.type);
    const unsigned button = linuxButton(event.button);
    // button() takes no position, so the pointer must be moved first for the press or release to
    // land where the event says.
    device_->moveTo(event.x, event.y);
    device_->button(button, down);
    if (down) {
        heldButtons_.insert(button);
    } else {
        heldButtons_.erase(button);
    }
}

void InputPoster::inject(const InputEvent& event) {
    switch (event.type) {
        case EventType::mouseMoved:
        case EventType::leftMouseDragged:
        case EventType::rightMouseDragged:
        case EventType::otherMouseDragged:
            device_->moveTo(event.x, event.y);
            break;
        case EventType::leftMouseDown:
        case EventType::rightMouseDown:
        case EventType::otherMouseDown:
        case EventType::leftMouseUp:
        case EventType::rightMouseUp:
        case EventType::otherMouseUp:
            pointerButton(event);
            break;
        case EventType::scrollWheel:
            device_->scroll(event.wheel1, event.wheel2);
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

}  // namespace InputHandler
