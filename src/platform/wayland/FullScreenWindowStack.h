#pragma once

#include <memory>
#include <optional>

#include "input/MainDisplay.h"
#include "input/WindowStack.h"

namespace wayland {

// The window the cursor-shape lookup may trust on Wayland. A Wayland client
// does not know where its window is: toolkits report accessible positions
// relative to their own window, and the compositor tells no one the stacking.
// Only a window that fills the main display (full screen) has its own
// coordinates equal to the display's, so this names the display's whole
// rectangle as the top window: the lookup then takes the one application
// window of exactly that size and, with none or two alike, answers nothing
// (the arrow), never the element of a window somewhere else. Points and
// rectangles are relative to the main display's top-left corner.
class FullScreenWindowStack : public WindowStack {
public:
    explicit FullScreenWindowStack(std::shared_ptr<MainDisplay> display)
        : display_(std::move(display)) {}

    std::optional<TopWindow> topWindowAt(int x, int y) override {
        const MainDisplay::Area size = display_->area();
        const Rect whole{0, 0, static_cast<int>(size.width), static_cast<int>(size.height)};
        if (whole.width <= 0 || whole.height <= 0 || x < 0 || y < 0 || x >= whole.width ||
            y >= whole.height)
            return std::nullopt;
        return TopWindow{std::nullopt, whole, whole};
    }

private:
    std::shared_ptr<MainDisplay> display_;
};

}  // namespace wayland
