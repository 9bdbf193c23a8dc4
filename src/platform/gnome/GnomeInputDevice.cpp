#include "platform/gnome/GnomeInputDevice.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/Log.h"
#include "keys/Utf8.h"
#include "platform/gnome/ClipboardPaste.h"
#include "platform/gnome/TextRuns.h"
#include "platform/gnome/WaylandKeymap.h"

namespace gnome {

namespace {

constexpr auto kDeviceSettle = std::chrono::milliseconds(100);

}  // namespace

GnomeInputDevice::GnomeInputDevice(std::shared_ptr<MutterBus> bus,
                                   std::shared_ptr<MutterRemoteDesktop> desktop)
    : bus_(std::move(bus)), desktop_(std::move(desktop)) {}

GnomeInputDevice::~GnomeInputDevice() = default;

MainDisplay::Area GnomeInputDevice::displayArea() {
    const auto monitor = desktop_->primary();
    if (!monitor) return {};
    return {static_cast<double>(monitor->width), static_cast<double>(monitor->height),
            static_cast<double>(monitor->x), static_cast<double>(monitor->y)};
}

void GnomeInputDevice::open(Pacing& /*pacing*/) {
    if (auto monitors = desktop_->refreshMonitors(); !monitors) vqLog("input: " + monitors.error());
    keymap_ = std::make_unique<WaylandKeymap>();
    keymap_->open();
    paste_ = std::make_unique<ClipboardPaste>(desktop_, *keymap_);
}

// The session starts on the first event: the compositor shows that the
// desktop is remote-controlled while one runs. Its new devices reach the
// applications after a round trip of theirs: without the pause the first
// press would find no keyboard or pointer there yet.
void GnomeInputDevice::prepare(Pacing& pacing) {
    if (desktop_->live()) return;
    check(desktop_->ensureStarted());
    if (failing_) return;
    keymap_->refresh();  // a compositor without a keyboard has the session's now
    pacing.pauseUntil(Clock::now() + kDeviceSettle);
}

// One line when calls start failing, none for the rest of the outage.
void GnomeInputDevice::check(const Expected<void>& sent) {
    if (!sent && !failing_) vqLog("input: " + sent.error() + " \u2014 input events are dropped");
    failing_ = !sent;
}

void GnomeInputDevice::moveTo(double x, double y) {
    check(desktop_->pointerMotionAbsolute(x, y));
}

void GnomeInputDevice::button(unsigned code, bool down) {
    check(desktop_->pointerButton(static_cast<int>(code), down));
}

// The compositor's vertical steps go down, its horizontal ones left.
void GnomeInputDevice::scroll(int32_t wheel1, int32_t wheel2) {
    if (wheel1 != 0) check(desktop_->pointerAxisDiscrete(0, -wheel1));
    if (wheel2 != 0) check(desktop_->pointerAxisDiscrete(1, wheel2));
}

void GnomeInputDevice::key(unsigned code, bool down) {
    check(desktop_->keyboardKeycode(code, down));
}

void GnomeInputDevice::type(std::u32string_view text, const std::set<unsigned>& /*heldKeys*/,
                            Pacing& pacing) {
    keymap_->refresh();
    auto typable = [&](char32_t c) { return keymap_->keysymFor(c).has_value(); };
    for (const auto& run : splitTextRuns(text, typable)) {
        if (pacing.stopping()) return;
        if (run.pasted) {
            paste_->paste(Utf8::encode(run.text));
            continue;
        }
        for (char32_t c : run.text) {
            const uint32_t keysym = *keymap_->keysymFor(c);
            check(desktop_->keyboardKeysym(keysym, true));
            check(desktop_->keyboardKeysym(keysym, false));
        }
    }
}

}  // namespace gnome
