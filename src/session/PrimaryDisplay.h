#pragma once

#include <functional>
#include <memory>

#include "input/MainDisplay.h"
#include "media/DisplaySource.h"

// The main display as the display list gives it: the first entry (displays are
// listed primary first). 0 x 0 when there is no screen or the list fails.
class PrimaryDisplay : public MainDisplay {
public:
    explicit PrimaryDisplay(std::function<std::shared_ptr<DisplaySource>()> displaySource)
        : displaySource_(std::move(displaySource)) {}

    Size size() override;

private:
    std::function<std::shared_ptr<DisplaySource>()> displaySource_;
};
