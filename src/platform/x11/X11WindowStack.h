#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "input/WindowStack.h"

namespace x11 {

class Connection;

// The top-most window at a point, as the X server stacks the root's children
// (override-redirect menus and tooltips included), and the application window
// inside a window manager's frame. Opens its own connection on first use, on
// the calling thread, and queries under the Xlib lock.
class X11WindowStack : public WindowStack {
public:
    explicit X11WindowStack(std::string displayName = {});
    ~X11WindowStack() override;

    std::optional<TopWindow> topWindowAt(int x, int y) override;

private:
    // Not under the Xlib lock: opening and closing take it themselves.
    bool connect();

    std::string displayName_;
    std::unique_ptr<Connection> connection_;
    std::chrono::steady_clock::time_point nextOpen_;
    bool warned_ = false;
    unsigned long wmState_ = 0;   // Atom
    unsigned long netWmPid_ = 0;  // Atom
};

}  // namespace x11
