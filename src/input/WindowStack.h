#pragma once

#include <optional>

// The window the user sees at a point of the screen: the top-most one there in
// the window system's stacking order, and the process that owns it. The
// cursor-shape lookup asks this application only, not whichever comes first in
// the accessibility registry. Implemented by a platform adapter; called on one
// thread at a time (the lookup's own); may block for a few round trips.
class WindowStack {
public:
    // Screen coordinates.
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };
    struct TopWindow {
        // The owner's process id, as the window names it; unset when it does
        // not, or when no window is at the point (the bare desktop).
        std::optional<int> pid;
        // The application's own window, and its window-manager frame (the
        // same rectangle without a window manager).
        Rect client;
        Rect frame;
    };

    virtual ~WindowStack() = default;

    // The top-most window at (x, y); nothing when the stack cannot be read.
    virtual std::optional<TopWindow> topWindowAt(int x, int y) = 0;
};
