#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "input/InputDevice.h"
#include "media/DisplaySource.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"

struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

namespace wlroots {

class VirtualKeymap;

// A virtual pointer and a virtual keyboard of the compositor's seat as the
// input poster's device; its requests are made on the connection's thread.
// Positions are display units on the primary output (the main display), sent
// as absolute motion within its extent; the pointer is made for that output
// where the compositor allows. Scrolling is discrete wheel steps with the X11
// signs; a frame ends each event. The keyboard carries our own keymap
// (VirtualKeymap), its modifier state follows the modifier keys held, and
// text goes through the layout's keys and, for other characters, spare keys
// the uploaded keymap gives them.
class WlrInputDevice : public InputHandler::InputDevice {
public:
    WlrInputDevice(std::shared_ptr<wayland::WaylandConnection> connection,
                   std::shared_ptr<wayland::Outputs> outputs);
    ~WlrInputDevice() override;

    MainDisplay::Area displayArea() override;
    void open(Pacing& pacing) override;
    void prepare(Pacing& pacing) override;
    void batch(const std::function<void()>& work) override;
    void moveTo(double x, double y) override;
    void button(unsigned code, bool down) override;
    void scroll(int32_t wheel1, int32_t wheel2) override;
    void key(unsigned code, bool down) override;
    void modifiers(uint64_t flags) override;
    void type(std::u32string_view text, const std::set<unsigned>& heldKeys,
              Pacing& pacing) override;
    // Destroys the devices.
    void close() override;

private:
    using Clock = InputHandler::InputDevice::Clock;

    void makeDevices();
    void destroyDevices();
    void uploadKeymap(const std::vector<char32_t>& extras);
    uint32_t maskOf(uint64_t flags) const;
    void sendModifiers(uint64_t flags, bool shift);
    void sendKey(unsigned code, bool down);
    bool makePointer();

    std::shared_ptr<wayland::WaylandConnection> connection_;
    std::shared_ptr<wayland::Outputs> outputs_;

    // The poster's thread.
    std::unique_ptr<VirtualKeymap> keymap_;
    std::vector<char32_t> uploadedExtras_;  // what the spare keys carry now
    std::optional<Clock::time_point> lastSpareKey_;
    bool devicesSettled_ = false;

    // Connection thread only.
    uint64_t modifierFlags_ = 0;  // the modifiers the keyboard reports held
    wl_seat* seat_ = nullptr;
    zwlr_virtual_pointer_manager_v1* pointerManager_ = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;  // over the whole layout
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    bool devicesTried_ = false;
};

}  // namespace wlroots
