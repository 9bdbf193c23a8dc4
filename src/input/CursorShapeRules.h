#pragma once

#include <cstdint>
#include <limits>

#include "input/DisplayView.h"
#include "input/ElementLookup.h"
#include "protocol/Protocol.h"

// Guessing the cursor shape the client should draw from what lies under the
// pointer: text fields give an I-beam, links and buttons a pointing hand, the
// shown display's edges a resize arrow. The shape is inferred, not read from the
// system cursor.
namespace CursorShapeRules {

// Width of the edge band, in display units, on every side (bounds inclusive).
constexpr double kEdgeMargin = 8.0;

// Rules 2 to 11 for a found element at (x, y) on a W x H display (x and y
// from its top-left corner).
VQP::CursorShape fromElement(const ElementLookup::Element& element, double x, double y,
                             double width, double height);

// The whole rule table for the pointer at (lastX, lastY), fractions of the
// picture: the position is mapped through `view` onto its display, the
// element at that desktop point is looked up (a null or failing lookup, or a
// NaN position, gives arrow), then fromElement.
VQP::CursorShape infer(float lastX, float lastY, ElementLookup* lookup,
                       const InputHandler::DisplayView& view);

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
