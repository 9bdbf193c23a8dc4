#include "platform/wlroots/WlrInputPoster.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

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
#include "platform/common/Utf16Text.h"
#include "platform/common/VirtualKeyCodes.h"
#include "platform/wlroots/TypingPlan.h"
#include "platform/wlroots/VirtualKeymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::isText;

namespace wlroots {

namespace {

// Linux button codes of the protocol's buttons 0 (left), 1 (right), 2 (middle).
uint32_t evdevButton(uint8_t button) {
    constexpr uint32_t kLeft = 0x110, kRight = 0x111, kMiddle = 0x112;
    return button == 1 ? kRight : (button == 2 ? kMiddle : kLeft);
}

bool isButtonDown(EventType type) {
    return type == EventType::leftMouseDown || type == EventType::rightMouseDown ||
           type == EventType::otherMouseDown;
}

// Surface units one wheel step scrolls, as libinput reports a mouse wheel's click.
constexpr int kWheelStepLength = 15;
// Creating the pointer with an output maps absolute motion onto that output.
constexpr uint32_t kPointerWithOutputVersion = 2;
// A spare key keeps its character this long after its last key event before
// an upload gives it another: a client that reads its events late (an X
// client behind Xwayland) still types the old one.
constexpr auto kSpareHold = std::chrono::milliseconds(100);
// Applications learn of new devices after a round trip of theirs: an event
// sent before that finds no pointer or keyboard there yet.
constexpr auto kDeviceSettle = std::chrono::milliseconds(100);

uint32_t milliseconds() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<std::chrono::milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

struct WlrInputPoster::Thread {
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<wayland::WaylandConnection> connection;
    std::shared_ptr<wayland::Outputs> outputs;

    std::mutex mutex;
    std::condition_variable wake;
    InputHandler::InputQueue queue;  // guarded by mutex
    bool stopping = false;

    // Thread only: what this poster holds, so the stop lets go of all of it.
    uint64_t heldFlags = 0;
    std::set<unsigned> heldKeys;     // evdev codes, modifiers aside
    std::set<uint32_t> heldButtons;  // evdev button codes
    std::u16string pendingText;      // a high surrogate cut off by a run boundary
    std::unique_ptr<VirtualKeymap> keymap;
    std::vector<char32_t> uploadedExtras;  // what the spare keys carry now
    std::optional<Clock::time_point> lastSpareKey;
    bool devicesSettled = false;
    std::thread worker;

    // Connection thread only.
    wl_seat* seat = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    std::string pointerOutput;  // the output the pointer was made for
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    bool devicesTried = false;

    void run() {
        keymap = std::make_unique<VirtualKeymap>();
        prepareDevices();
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
            prepareDevices();
            if (isText(*event)) {
                typeRun(event->unicode);
            } else {
                onConnection([&] { inject(*event); });
            }
        }
        onConnection([&] {
            releaseAll();
            destroyDevices();
        });
    }

    // Own thread: the first time both devices exist (the pointer needs the
    // primary output), gives applications the time to take them.
    void prepareDevices() {
        if (devicesSettled) return;
        bool ready = false;
        onConnection([&] { ready = keyboard && pointerOnPrimary(); });
        if (!ready) return;  // again with the next event
        devicesSettled = true;
        pauseUntil(Clock::now() + kDeviceSettle);
    }

    // Runs `work` on the connection's thread with the devices made, and sends it.
    template <typename Work>
    void onConnection(Work&& work) {
        if (connection->lost()) return;
        connection->call([&] {
            makeDevices();
            work();
            connection->flush();
        });
    }

    // Connection thread: the seat, the virtual keyboard with our keymap; the
    // pointer comes with the first motion (it needs the primary output).
    void makeDevices() {
        if (devicesTried) return;
        devicesTried = true;
        seat = static_cast<wl_seat*>(connection->bind(&wl_seat_interface, 1));
        pointerManager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            connection->bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
        keyboardManager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            connection->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!seat || !pointerManager || !keyboardManager) {
            vqLog(std::string("input: the compositor offers no ") +
                  (!seat             ? "seat"
                   : !pointerManager ? "virtual pointer"
                                     : "virtual keyboard") +
                  " \u2014 input events are dropped");
            return;
        }
        if (!keymap->valid()) return;
        keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager, seat);
        uploadKeymap({});
    }

    void destroyDevices() {
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (pointerManager) zwlr_virtual_pointer_manager_v1_destroy(pointerManager);
        if (keyboardManager) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager));
        if (seat) wl_seat_destroy(seat);
        pointer = nullptr;
        keyboard = nullptr;
        pointerManager = nullptr;
        keyboardManager = nullptr;
        seat = nullptr;
        connection->flush();
    }

    // Connection thread: the keymap goes in a sealed memory file, NUL included.
    void uploadKeymap(const std::vector<char32_t>& extras) {
        if (!keyboard) return;
        const std::string text = keymap->text(extras);
        if (text.empty()) return;
        const int fd = memfd_create("velqor-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) {
            vqLog("input: no memory file for the keyboard layout (errno " + std::to_string(errno) +
                  ")");
            return;
        }
        const size_t size = text.size() + 1;
        if (::write(fd, text.c_str(), size) != static_cast<ssize_t>(size)) {
            vqLog("input: the keyboard layout could not be written (errno " +
                  std::to_string(errno) + ")");
            ::close(fd);
            return;
        }
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<uint32_t>(size));
        ::close(fd);  // the request carries its own copy
        uploadedExtras = extras;
        // A new keymap starts with no modifiers; ours stay as they were.
        sendModifiers(heldFlags, false);
    }

    uint32_t maskOf(uint64_t flags) const {
        uint32_t mask = 0;
        if (flags & InputHandler::kFlagShift) mask |= keymap->shiftMask();
        if (flags & InputHandler::kFlagControl) mask |= keymap->controlMask();
        if (flags & InputHandler::kFlagOption) mask |= keymap->altMask();
        if (flags & InputHandler::kFlagCommand) mask |= keymap->superMask();
        return mask;
    }

    // The compositor takes a virtual keyboard's modifiers from this request
    // alone, not from its keys.
    void sendModifiers(uint64_t flags, bool shift) {
        if (!keyboard) return;
        const uint32_t mask = maskOf(flags) | (shift ? keymap->shiftMask() : 0);
        zwp_virtual_keyboard_v1_modifiers(keyboard, mask, 0, 0, 0);
    }

    void sendKey(unsigned code, bool down) {
        if (!keyboard) return;
        zwp_virtual_keyboard_v1_key(
            keyboard, milliseconds(), code,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    }

    void sendButton(uint32_t button, bool down) {
        if (!pointer) return;
        zwlr_virtual_pointer_v1_button(
            pointer, milliseconds(), button,
            down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(pointer);
    }

    void releaseAll() {
        for (uint32_t button : heldButtons) sendButton(button, false);
        for (unsigned code : heldKeys) sendKey(code, false);
        heldButtons.clear();
        heldKeys.clear();
        setModifiers(0);
    }

    // Connection thread: a pointer for the primary output, made again when
    // another output becomes primary. Returns that output, or nothing.
    std::optional<DisplaySource::Display> pointerOnPrimary() {
        if (!pointerManager) return std::nullopt;
        const auto displays = outputs->displays();
        if (displays.empty()) return std::nullopt;
        const auto& primary = displays.front();
        if (pointer && pointerOutput == primary.name) return primary;
        if (pointer) zwlr_virtual_pointer_v1_destroy(pointer);
        wl_output* output = outputs->proxyOf(primary.name);
        const uint32_t version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(pointerManager));
        pointer =
            output && version >= kPointerWithOutputVersion
                ? zwlr_virtual_pointer_manager_v1_create_virtual_pointer_with_output(pointerManager,
                                                                                     seat, output)
                : zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager, seat);
        pointerOutput = primary.name;
        return primary;
    }

    void moveTo(double x, double y) {
        const auto primary = pointerOnPrimary();
        if (!primary || primary->width <= 0 || primary->height <= 0) return;
        // The far edge (x = width) is the output's last pixel.
        auto place = [](double v, int32_t extent) {
            const double last = std::max(0, extent - 1);
            return static_cast<uint32_t>(
                std::clamp(std::isfinite(v) ? std::floor(v) : 0.0, 0.0, last));
        };
        zwlr_virtual_pointer_v1_motion_absolute(
            pointer, milliseconds(), place(x, primary->width), place(y, primary->height),
            static_cast<uint32_t>(primary->width), static_cast<uint32_t>(primary->height));
        zwlr_virtual_pointer_v1_frame(pointer);
    }

    void setModifier(uint16_t virtualKey, uint64_t flag, bool down) {
        if (down == ((heldFlags & flag) != 0)) return;
        const auto code = common::evdevCodeForVirtualKey(virtualKey);
        if (!code) return;
        sendKey(*code, down);
        heldFlags = down ? heldFlags | flag : heldFlags & ~flag;
        sendModifiers(heldFlags, false);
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

    // Own thread: plans the run, then types it batch by batch on the
    // connection's thread, uploading a keymap where a batch needs spare keys.
    void typeRun(const std::u16string& units) {
        const std::u32string text = common::decodeUtf16(pendingText, units);
        if (text.empty() || !keymap->valid()) return;
        // Text carries no modifiers: a Control held by an earlier key must not reach it.
        onConnection([&] { setModifiers(0); });
        for (const auto& batch : planTyping(text, *keymap, heldKeys)) {
            const bool upload = !batch.extras.empty() && batch.extras != uploadedExtras;
            if (upload && lastSpareKey && !pauseUntil(*lastSpareKey + kSpareHold)) return;
            if (stoppingNow()) return;
            onConnection([&] {
                if (upload) uploadKeymap(batch.extras);
                for (const auto& stroke : batch.strokes) {
                    if (stroke.shift) sendModifiers(0, true);
                    sendKey(stroke.code, true);
                    sendKey(stroke.code, false);
                    if (stroke.shift) sendModifiers(0, false);
                }
            });
            if (!batch.extras.empty()) lastSpareKey = Clock::now();
        }
    }

    // False when the stop came first.
    bool pauseUntil(Clock::time_point when) {
        std::unique_lock lock(mutex);
        return !wake.wait_until(lock, when, [&] { return stopping; });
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
        sendKey(*code, down);
        if (down) {
            heldKeys.insert(*code);
        } else {
            heldKeys.erase(*code);
        }
    }

    // Wheel 1 positive scrolls up and wheel 2 positive left, as the X11 path's
    // buttons 4 and 6; the compositor's vertical steps go down, its horizontal
    // ones left (as GTK reads them).
    void scroll(const InputEvent& event) {
        if (!pointerOnPrimary()) return;
        // One frame a step: toolkits make one scroll event of a frame, whatever
        // its step count, where X11 clicks the wheel button once a line.
        const auto axis = [&](uint32_t which, int32_t steps) {
            const int32_t step = steps > 0 ? 1 : -1;
            for (int32_t i = 0; i < std::abs(steps); ++i) {
                zwlr_virtual_pointer_v1_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                zwlr_virtual_pointer_v1_axis_discrete(pointer, milliseconds(), which,
                                                      wl_fixed_from_int(step * kWheelStepLength),
                                                      step);
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        };
        axis(WL_POINTER_AXIS_VERTICAL_SCROLL, -event.wheel1);
        axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, event.wheel2);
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
                const uint32_t button = evdevButton(event.button);
                moveTo(event.x, event.y);
                sendButton(button, down);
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

WlrInputPoster::WlrInputPoster(std::shared_ptr<wayland::WaylandConnection> connection,
                               std::shared_ptr<wayland::Outputs> outputs)
    : thread_(std::make_unique<Thread>()) {
    thread_->connection = std::move(connection);
    thread_->outputs = std::move(outputs);
    thread_->worker = std::thread([t = thread_.get()] { t->run(); });
}

WlrInputPoster::~WlrInputPoster() {
    {
        std::lock_guard lock(thread_->mutex);
        thread_->stopping = true;
    }
    thread_->wake.notify_all();
    thread_->worker.join();
}

void WlrInputPoster::post(const InputEvent& event) {
    std::optional<std::string> line;
    {
        std::lock_guard lock(thread_->mutex);
        line = thread_->queue.pushNoting(event, "compositor");
    }
    thread_->wake.notify_one();
    if (line) vqLog(*line);
}

MainDisplay::Size WlrInputPoster::size() {
    return thread_->outputs->size();
}

}  // namespace wlroots
