#pragma once

#include <memory>

#include "input/EventPoster.h"
#include "input/MainDisplay.h"
#include "platform/gnome/MutterBus.h"
#include "platform/gnome/MutterRemoteDesktop.h"

namespace gnome {

// Injects input events through the compositor's remote-desktop session
// (started by the first event) on its own thread, so a slow compositor never holds up a session
// queue: post() only queues (InputHandler::InputQueue, as on X11: moves, scrolls and text merged,
// no press or release dropped). Positions are display units on the primary monitor, whose size (the
// session's stream size) is the main display. Virtual key codes become the evdev code at the same
// physical position, buttons BTN_LEFT/RIGHT/MIDDLE, scrolling discrete wheel steps. Key events
// first bring the modifiers held to exactly their flags; text is typed with none: characters the
// layout has as keysyms, the rest pasted (ClipboardPaste).
class GnomeInputPoster : public InputHandler::EventPoster, public MainDisplay {
public:
    GnomeInputPoster(std::shared_ptr<MutterBus> bus, std::shared_ptr<MutterRemoteDesktop> desktop);
    // Ends the thread after the event being injected: queued events are
    // dropped, then every button, key and modifier this poster holds is released.
    ~GnomeInputPoster() override;
    GnomeInputPoster(const GnomeInputPoster&) = delete;
    GnomeInputPoster& operator=(const GnomeInputPoster&) = delete;

    void post(const InputHandler::InputEvent& event) override;
    Size size() override;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace gnome
