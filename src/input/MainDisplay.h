#pragma once

// The size of the main display (the primary monitor), in display units: the
// area that normalised pointer positions are mapped onto. Implemented by the
// platform's screen watch from its last monitor list; faked in tests. Any
// thread, and it never blocks: session strands ask it.
class MainDisplay {
public:
    struct Size {
        double width = 0;
        double height = 0;
    };

    virtual ~MainDisplay() = default;

    // 0 x 0 when there is no display.
    virtual Size size() = 0;
};
