/*
 * Supplies a clock in seconds and the main display's area, each with a fallback when its source is
 * unset.
 */
#include "input/InputEnvironment.h"

#include <chrono>

namespace InputHandler {

double InputEnvironment::now() const {
    if (uptime) return uptime();
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

MainDisplay::Area InputEnvironment::displayArea() const {
    return mainDisplay ? mainDisplay->area() : MainDisplay::Area{};
}

}  // namespace InputHandler
