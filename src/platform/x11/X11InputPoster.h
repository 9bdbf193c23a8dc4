#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "input/EventPoster.h"
#include "input/MainDisplay.h"

namespace x11 {

// Injects input events into the X display with XTest, on its own connection
// and its own thread, so a stalled X server never holds up a session queue:
// post() only queues. Positions are display units on the primary RandR
// monitor, whose geometry the thread re-reads about once a second (also
// given to the sessions as the main display). Virtual key codes become the
// keycode at the same physical position, flags-changed events press or
// release Shift_L, Control_L, Alt_L or Super_L, scrolling clicks buttons 4-7,
// and Unicode runs are typed through scratch keycodes. Key events first bring
// the modifiers held to exactly their flags; text is typed with none. The
// queue merges moves, scrolls and text and never drops a press or release
// (InputHandler::InputQueue).
class X11InputPoster : public InputHandler::EventPoster, public MainDisplay {
public:
    // Opens the display named `displayName` ($DISPLAY when empty). Without
    // one, logs a line (unless `headless`: start-up has said so already);
    // every event is then dropped and the display is 0 x 0.
    explicit X11InputPoster(const std::string& displayName = {}, bool headless = false);
    // Ends the thread within about one typing batch: queued events not yet
    // injected are dropped, then every button, key and modifier this poster
    // holds is released and the keyboard mapping restored.
    ~X11InputPoster() override;
    X11InputPoster(const X11InputPoster&) = delete;
    X11InputPoster& operator=(const X11InputPoster&) = delete;

    void post(const InputHandler::InputEvent& event) override;
    Size size() override;
    // The primary monitor's top-left corner on the screen. Any thread.
    std::pair<int, int> origin();

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace x11
