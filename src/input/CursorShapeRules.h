#pragma once

#include <cstdint>
#include <limits>

#include "input/ElementLookup.h"
#include "input/MainDisplay.h"
#include "protocol/Protocol.h"

// Guessing the cursor shape the client should draw from what lies under the
// pointer: text fields give an I-beam, links and buttons a pointing hand, the
// main display's edges a resize arrow. The shape is inferred, not read from the
// system cursor.
namespace CursorShapeRules {

// Width of the edge band, in display units, on every side (bounds inclusive).
constexpr double kEdgeMargin = 8.0;

// Rules 2 to 11 for a found element at (x, y) on a W x H main display.
VQP::CursorShape fromElement(const ElementLookup::Element& element, double x, double y,
                             double width, double height);

// The whole rule table for the pointer at the normalised (lastX, lastY): the
// position is clamped to 0..1 and mapped onto the main display, the element
// there is looked up (a null or failing lookup, or a NaN position, gives
// arrow), then fromElement.
// `display` may be null (a 0 x 0 display).
VQP::CursorShape infer(float lastX, float lastY, ElementLookup* lookup, MainDisplay* display);

}  // namespace CursorShapeRules

// The poller's own state, one per session (session.local<CursorShapeState>()).
struct CursorShapeState {
    VQP::CursorShape lastSent = VQP::CursorShape::arrow;
    float lastPolledX = std::numeric_limits<float>::quiet_NaN();
    float lastPolledY = std::numeric_limits<float>::quiet_NaN();
    int64_t pollTick = 0;

    // One timer firing of an authenticated session with the pointer at (x, y):
    // counts it and says whether to look under the pointer now (it moved, or
    // every tenth firing). A poll records the position.
    bool tick(float x, float y);
};
