#include "platform/wlroots/WlrInputDevice.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/Log.h"
#include "input/DisplayView.h"
#include "input/EventPoster.h"
#include "platform/wlroots/TypingPlan.h"
#include "platform/wlroots/VirtualKeymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace wlroots {

namespace {

// Surface units one wheel step scrolls, as libinput reports a mouse wheel's click.
constexpr int kWheelStepLength = 15;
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

WlrInputDevice::WlrInputDevice(std::shared_ptr<wayland::WaylandConnection> connection,
                               std::shared_ptr<wayland::Outputs> outputs)
    : connection_(std::move(connection)), outputs_(std::move(outputs)) {}

WlrInputDevice::~WlrInputDevice() = default;

MainDisplay::Area WlrInputDevice::displayArea() {
    return outputs_->area();
}

void WlrInputDevice::open(Pacing& pacing) {
    keymap_ = std::make_unique<VirtualKeymap>();
    prepare(pacing);
}

// The first time both devices exist (the pointer needs the primary output),
// gives applications the time to take them.
void WlrInputDevice::prepare(Pacing& pacing) {
    if (devicesSettled_) return;
    bool ready = false;
    batch([&] { ready = keyboard_ && makePointer(); });
    if (!ready) return;  // again with the next event
    devicesSettled_ = true;
    pacing.pauseUntil(Clock::now() + kDeviceSettle);
}

// On the connection's thread with the devices made, then sent.
void WlrInputDevice::batch(const std::function<void()>& work) {
    if (connection_->lost()) return;
    connection_->call([&] {
        makeDevices();
        work();
        connection_->flush();
    });
}

void WlrInputDevice::close() {
    batch([&] { destroyDevices(); });
}

// Connection thread: the seat, the virtual keyboard with our keymap; the
// pointer comes with the first motion (it needs the primary output).
void WlrInputDevice::makeDevices() {
    if (devicesTried_) return;
    devicesTried_ = true;
    seat_ = static_cast<wl_seat*>(connection_->bind(&wl_seat_interface, 1));
    pointerManager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        connection_->bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
    keyboardManager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
        connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
    if (!seat_ || !pointerManager_ || !keyboardManager_) {
        vqLog(std::string("input: the compositor offers no ") +
              (!seat_             ? "seat"
               : !pointerManager_ ? "virtual pointer"
                                  : "virtual keyboard") +
              " \u2014 input events are dropped");
        return;
    }
    if (!keymap_->valid()) return;
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboardManager_, seat_);
    uploadKeymap({});
}

void WlrInputDevice::destroyDevices() {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (keyboard_) zwp_virtual_keyboard_v1_destroy(keyboard_);
    if (pointerManager_) zwlr_virtual_pointer_manager_v1_destroy(pointerManager_);
    if (keyboardManager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboardManager_));
    if (seat_) wl_seat_destroy(seat_);
    pointer_ = nullptr;
    keyboard_ = nullptr;
    pointerManager_ = nullptr;
    keyboardManager_ = nullptr;
    seat_ = nullptr;
    connection_->flush();
}

// Connection thread: the keymap goes in a sealed memory file, NUL included.
void WlrInputDevice::uploadKeymap(const std::vector<char32_t>& extras) {
    if (!keyboard_) return;
    const std::string text = keymap_->text(extras);
    if (text.empty()) return;
    const int fd = memfd_create("velqor-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        vqLog("input: no memory file for the keyboard layout (errno " + std::to_string(errno) +
              ")");
        return;
    }
    const size_t size = text.size() + 1;
    if (::write(fd, text.c_str(), size) != static_cast<ssize_t>(size)) {
        vqLog("input: the keyboard layout could not be written (errno " + std::to_string(errno) +
              ")");
        ::close(fd);
        return;
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<uint32_t>(size));
    ::close(fd);  // the request carries its own copy
    uploadedExtras_ = extras;
    // A new keymap starts with no modifiers; ours stay as they were.
    sendModifiers(modifierFlags_, false);
}

uint32_t WlrInputDevice::maskOf(uint64_t flags) const {
    uint32_t mask = 0;
    if (flags & InputHandler::kFlagShift) mask |= keymap_->shiftMask();
    if (flags & InputHandler::kFlagControl) mask |= keymap_->controlMask();
    if (flags & InputHandler::kFlagOption) mask |= keymap_->altMask();
    if (flags & InputHandler::kFlagCommand) mask |= keymap_->superMask();
    return mask;
}

// The compositor takes a virtual keyboard's modifiers from this request
// alone, not from its keys.
void WlrInputDevice::sendModifiers(uint64_t flags, bool shift) {
    if (!keyboard_) return;
    const uint32_t mask = maskOf(flags) | (shift ? keymap_->shiftMask() : 0);
    zwp_virtual_keyboard_v1_modifiers(keyboard_, mask, 0, 0, 0);
}

void WlrInputDevice::modifiers(uint64_t flags) {
    modifierFlags_ = flags;
    sendModifiers(flags, false);
}

void WlrInputDevice::sendKey(unsigned code, bool down) {
    if (!keyboard_) return;
    zwp_virtual_keyboard_v1_key(
        keyboard_, milliseconds(), code,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

void WlrInputDevice::key(unsigned code, bool down) {
    sendKey(code, down);
}

void WlrInputDevice::button(unsigned code, bool down) {
    if (!pointer_) return;
    zwlr_virtual_pointer_v1_button(
        pointer_, milliseconds(), code,
        down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
}

// Connection thread: the pointer, made once there is an output to point at.
// It belongs to no output, so absolute motion spans the whole layout and
// one pointer reaches every output.
bool WlrInputDevice::makePointer() {
    if (pointer_) return true;
    if (!pointerManager_ || outputs_->displays().empty()) return false;
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointerManager_, seat_);
    return pointer_ != nullptr;
}

// The layout's bounding box is what motion's extent spans; the point goes
// onto the output holding it, or the nearest.
void WlrInputDevice::moveTo(double x, double y) {
    if (!makePointer()) return;
    const auto displays = outputs_->displays();
    if (displays.empty()) return;
    std::vector<MainDisplay::Area> areas;
    int32_t left = displays.front().x, top = displays.front().y;
    int32_t right = left, bottom = top;
    for (const auto& d : displays) {
        areas.push_back({double(d.width), double(d.height), double(d.x), double(d.y)});
        left = std::min(left, d.x);
        top = std::min(top, d.y);
        right = std::max(right, d.x + d.width);
        bottom = std::max(bottom, d.y + d.height);
    }
    const InputHandler::DesktopPoint point{x, y};
    const auto& area = areas[static_cast<size_t>(InputHandler::areaAt(areas, point))];
    const double onX = area.x + InputHandler::pixelWithin(x - area.x, int(area.width));
    const double onY = area.y + InputHandler::pixelWithin(y - area.y, int(area.height));
    if (right <= left || bottom <= top) return;
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, milliseconds(), static_cast<uint32_t>(onX - left),
        static_cast<uint32_t>(onY - top), static_cast<uint32_t>(right - left),
        static_cast<uint32_t>(bottom - top));
    zwlr_virtual_pointer_v1_frame(pointer_);
}

// The compositor's vertical steps go down, its horizontal ones left (as GTK reads them).
void WlrInputDevice::scroll(int32_t wheel1, int32_t wheel2) {
    if (!makePointer()) return;
    // One frame a step: toolkits make one scroll event of a frame, whatever
    // its step count, where X11 clicks the wheel button once a line.
    const auto axis = [&](uint32_t which, int32_t steps) {
        const int32_t step = steps > 0 ? 1 : -1;
        for (int32_t i = 0; i < std::abs(steps); ++i) {
            zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
            zwlr_virtual_pointer_v1_axis_discrete(pointer_, milliseconds(), which,
                                                  wl_fixed_from_int(step * kWheelStepLength), step);
            zwlr_virtual_pointer_v1_frame(pointer_);
        }
    };
    axis(WL_POINTER_AXIS_VERTICAL_SCROLL, -wheel1);
    axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, wheel2);
}

// Plans the text, then types it batch by batch on the connection's thread,
// uploading a keymap where a batch needs spare keys.
void WlrInputDevice::type(std::u32string_view text, const std::set<unsigned>& heldKeys,
                          Pacing& pacing) {
    if (!keymap_->valid()) return;
    for (const auto& plan : planTyping(text, *keymap_, heldKeys)) {
        const bool upload = !plan.extras.empty() && plan.extras != uploadedExtras_;
        if (upload && lastSpareKey_ && !pacing.pauseUntil(*lastSpareKey_ + kSpareHold)) return;
        if (pacing.stopping()) return;
        batch([&] {
            if (upload) uploadKeymap(plan.extras);
            for (const auto& stroke : plan.strokes) {
                if (stroke.shift) sendModifiers(0, true);
                sendKey(stroke.code, true);
                sendKey(stroke.code, false);
                if (stroke.shift) sendModifiers(0, false);
            }
        });
        if (!plan.extras.empty()) lastSpareKey_ = Clock::now();
    }
}

}  // namespace wlroots
