/*
 * Works the size out on demand: a source from the factory, if there is one, is listed anew, and no
 * result is kept between calls.
 */
#include "session/PrimaryDisplay.h"

#include <string>
#include <vector>

MainDisplay::Size PrimaryDisplay::size() {
    std::shared_ptr<DisplaySource> source = displaySource_ ? displaySource_() : nullptr;
    if (!source) return {};
    std::vector<DisplaySource::Display> displays;
    std::string error;
    if (!source->listDisplays(displays, error) || displays.empty()) return {};
    return {static_cast<double>(displays.front().width),
            static_cast<double>(displays.front().height)};
}
