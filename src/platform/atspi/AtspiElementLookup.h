#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "input/ElementLookup.h"
#include "input/WindowStack.h"

// The element under a point as the AT-SPI accessibility bus reports it: the
// deepest accessible at the point, its role mapped to the names the cursor
// rules use, in the application whose window the user sees at the point (the
// top of `stack`). All AT-SPI calls run on the lookup's own thread over its own bus
// connection; elementAt waits for the answer at most `wait`, and while a
// query is stuck in a hung application later calls fail at once instead of
// waiting again. Without an accessibility bus every lookup fails.
class AtspiElementLookup : public ElementLookup {
public:
    struct Origin {
        int x = 0;
        int y = 0;
    };
    // `origin`: added to a point in desktop units to give the coordinates
    // the accessibility tree speaks (any thread); none on X11, where both are
    // the root window's.
    // `stack`: asked on the lookup's thread; without one (or when it cannot
    // tell) the first window at the point in the registry's order is taken.
    AtspiElementLookup(std::function<Origin()> origin, std::shared_ptr<WindowStack> stack,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    ~AtspiElementLookup() override;

    std::optional<Element> elementAt(float x, float y) override;

    // The rules' name for an AT-SPI role name ("entry" -> "AXTextField");
    // empty for roles the rules do not know.
    static std::string ruleRole(int atspiRole);

private:
    struct Worker;
    std::shared_ptr<Worker> worker_;
    std::function<Origin()> origin_;
    std::chrono::milliseconds wait_;
};
