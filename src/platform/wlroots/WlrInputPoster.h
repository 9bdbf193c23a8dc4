#pragma once

#include <memory>

#include "input/EventPoster.h"
#include "input/MainDisplay.h"
#include "platform/wayland/Outputs.h"
#include "platform/wayland/WaylandConnection.h"

namespace wlroots {

// Injects input events through a virtual pointer and a virtual keyboard of
// the compositor's seat. Its own thread takes events from the queue
// (InputHandler::InputQueue, as on X11: moves, scrolls and text merged, no
// press or release dropped) and makes the Wayland calls on the connection's
// thread, so post() never waits. Positions are display units on the primary
// output (the main display), sent as absolute motion within its extent; the
// pointer is made for that output where the compositor allows. Buttons are
// BTN_*, scrolling discrete wheel steps with the X11 signs; a frame ends each
// event. The keyboard carries our own keymap (VirtualKeymap): keys are the
// evdev codes of the virtual key codes, modifiers brought to each key's flags
// (keys and the keyboard's modifier state alike); text is typed with none,
// through the layout's keys and, for other characters, spare keys the
// uploaded keymap gives them.
class WlrInputPoster : public InputHandler::EventPoster, public MainDisplay {
public:
    WlrInputPoster(std::shared_ptr<wayland::WaylandConnection> connection,
                   std::shared_ptr<wayland::Outputs> outputs);
    // Ends the thread after the event being injected: queued events are
    // dropped, then every button, key and modifier this poster holds is
    // released and the devices destroyed.
    ~WlrInputPoster() override;
    WlrInputPoster(const WlrInputPoster&) = delete;
    WlrInputPoster& operator=(const WlrInputPoster&) = delete;

    void post(const InputHandler::InputEvent& event) override;
    Size size() override;

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace wlroots
