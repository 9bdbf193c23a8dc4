#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "input/InputDevice.h"

struct _XDisplay;  // Xlib's Display

namespace x11 {

class ErrorWatch;
class UnicodeTyper;

// XTest on a connection of its own as the input poster's device. Positions
// are display units on the primary RandR monitor, whose geometry is re-read
// about once a second (also given to the sessions as the main display).
// Keys are the X keycodes of the Linux codes, scrolling clicks buttons 4-7,
// and text is typed through scratch keycodes (UnicodeTyper).
class X11InputDevice : public InputHandler::InputDevice {
public:
    // Opens the display named `displayName` ($DISPLAY when empty). Without
    // one, logs a line (unless `headless`: start-up has said so already); the
    // device is then unavailable and the display is 0 x 0.
    explicit X11InputDevice(const std::string& displayName = {}, bool headless = false);
    ~X11InputDevice() override;
    X11InputDevice(const X11InputDevice&) = delete;
    X11InputDevice& operator=(const X11InputDevice&) = delete;

    bool available() const override { return display_ != nullptr; }
    MainDisplay::Area displayArea() override;

    void open(Pacing& pacing) override;
    void batch(const std::function<void()>& work) override;
    void moveTo(double x, double y) override;
    void button(unsigned code, bool down) override;
    void scroll(int32_t wheel1, int32_t wheel2) override;
    void key(unsigned code, bool down) override;
    void type(std::u32string_view text, const std::set<unsigned>& heldKeys,
              Pacing& pacing) override;
    std::optional<Clock::time_point> nextTick() override;
    void tick() override;
    // Gives the scratch keycodes their mapping back.
    void close() override;

private:
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };

    void readGeometry();
    void clicks(unsigned button, int32_t count);

    _XDisplay* display_ = nullptr;
    std::unique_ptr<ErrorWatch> errors_;

    std::mutex mutex_;
    Rect monitor_;  // guarded by mutex_

    // The poster's thread.
    std::unique_ptr<UnicodeTyper> typer_;
    Clock::time_point geometryAt_;
};

}  // namespace x11
