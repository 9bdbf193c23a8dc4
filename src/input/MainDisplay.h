#pragma once

// The main display (the primary monitor) in desktop units: the area that
// normalised pointer positions are mapped onto while no picture of another
// display is shown. Implemented by the platform's screen watch from its last
// monitor list; faked in tests. Any thread, and it never blocks: session
// strands ask it.
class MainDisplay {
public:
    // Size first, then the top-left corner in the desktop's layout.
    struct Area {
        double width = 0;
        double height = 0;
        double x = 0;
        double y = 0;
    };

    virtual ~MainDisplay() = default;

    // 0 x 0 when there is no display.
    virtual Area area() = 0;
};
