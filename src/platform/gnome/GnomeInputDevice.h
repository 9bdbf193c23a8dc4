#pragma once

#include <memory>

#include "input/InputDevice.h"
#include "platform/gnome/MutterBus.h"
#include "platform/gnome/MutterRemoteDesktop.h"

namespace gnome {

class ClipboardPaste;
class WaylandKeymap;

// The compositor's remote-desktop session as the input poster's device (the
// session starts with the first event). Positions are desktop units and reach
// every monitor; the primary monitor is the main display; scrolling is
// discrete wheel steps. Text is typed with the
// layout's keysyms where it has them; the rest is pasted (ClipboardPaste).
class GnomeInputDevice : public InputHandler::InputDevice {
public:
    GnomeInputDevice(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterRemoteDesktop> desktop);
    ~GnomeInputDevice() override;

    MainDisplay::Area displayArea() override;
    void open(Pacing& pacing) override;
    void prepare(Pacing& pacing) override;
    void moveTo(double x, double y) override;
    void button(unsigned code, bool down) override;
    void scroll(int32_t wheel1, int32_t wheel2) override;
    void key(unsigned code, bool down) override;
    void type(std::u32string_view text, const std::set<unsigned>& heldKeys,
              Pacing& pacing) override;

private:
    void check(const Expected<void>& sent);

    std::shared_ptr<MutterBus> bus_;  // the session's connection lives as long as its calls
    std::shared_ptr<MutterRemoteDesktop> desktop_;
    // The poster's thread only.
    bool failing_ = false;  // the last call failed (logged once per outage)
    std::unique_ptr<WaylandKeymap> keymap_;
    std::unique_ptr<ClipboardPaste> paste_;
};

}  // namespace gnome
