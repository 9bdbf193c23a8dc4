/*
 * Infers a cursor shape from the element under the pointer. infer() maps the picture position to a
 * desktop point, asks the lookup about it, then gives the element and the point relative to its
 * display to fromElement(), which tries roles, then subroles, then edges. CursorShapeState::tick()
 * thins out the polling while the pointer rests.
 */
#include "input/CursorShapeRules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

using VQP::CursorShape;

namespace CursorShapeRules {

namespace {

constexpr std::array<std::string_view, 4> kTextRoles = {"AXTextField", "AXTextArea",
                                                        "AXSearchField", "AXComboBox"};
constexpr std::array<std::string_view, 4> kPressRoles = {"AXLink", "AXButton", "AXMenuButton",
                                                         "AXPopUpButton"};
constexpr std::array<std::string_view, 3> kWindowButtonSubroles = {
    "AXCloseButton", "AXMinimizeButton", "AXZoomButton"};

template <size_t N>
bool isOneOf(const std::optional<std::string>& value,
             const std::array<std::string_view, N>& names) {
    return value && std::find(names.begin(), names.end(), *value) != names.end();
}

}  // namespace

CursorShape fromElement(const ElementLookup::Element& element, double x, double y, double width,
                        double height) {
    // The first match wins, so a text field touching the display's edge still gives iBeam and not
    // a resize arrow.
    if (isOneOf(element.role, kTextRoles)) return CursorShape::iBeam;
    if (isOneOf(element.role, kPressRoles)) return CursorShape::pointingHand;
    if (isOneOf(element.subrole, kWindowButtonSubroles)) return CursorShape::pointingHand;
    const bool left = x <= kEdgeMargin;
    const bool right = x >= width - kEdgeMargin;
    const bool top = y <= kEdgeMargin;
    const bool bottom = y >= height - kEdgeMargin;
    // Corners come before single edges, which would otherwise take them: on a 1000 x 800 display,
    // (995, 3) is both right and top, so it gives resizeNESW, not resizeH.
    if ((left && top) || (right && bottom)) return CursorShape::resizeNWSE;
    if ((right && top) || (left && bottom)) return CursorShape::resizeNESW;
    if (left || right) return CursorShape::resizeH;
    if (top || bottom) return CursorShape::resizeV;
    return CursorShape::arrow;
}

CursorShape infer(float lastX, float lastY, ElementLookup* lookup,
                  const InputHandler::DisplayView& view) {
    // No point to ask about for a NaN position: the lookup counts as failed.
    if (!lookup || !std::isfinite(lastX) || !std::isfinite(lastY)) return CursorShape::arrow;
    const InputHandler::DesktopPoint point = InputHandler::mapToDesktop(view, lastX, lastY);
    auto element = lookup->elementAt(static_cast<float>(point.x), static_cast<float>(point.y));
    if (!element) return CursorShape::arrow;
    // The edge bands belong to the shown display, so its origin is subtracted: desktop x 1925 on a
    // display starting at 1920 becomes 5, inside the left band.
    return fromElement(*element, point.x - view.display.x, point.y - view.display.y,
                       view.display.width, view.display.height);
}

}  // namespace CursorShapeRules

bool CursorShapeState::tick(float x, float y) {
    // Skipped firings count too, so a resting pointer is still polled at ticks 10, 20 and 30, and
    // a change beneath it gets noticed.
    ++pollTick;
    // Float comparisons: the initial NaNs differ from everything, so the first
    // firing always polls.
    if (x == lastPolledX && y == lastPolledY && pollTick % 10 != 0) return false;
    lastPolledX = x;
    lastPolledY = y;
    return true;
}
