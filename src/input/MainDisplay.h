#pragma once

// The size of the main display (the primary monitor), in display units: the
// area that normalised pointer positions are mapped onto. Implemented over the
// platform's display list; faked in tests. Any thread.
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
