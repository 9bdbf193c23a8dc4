/*
 * Checks how a cursor shape is chosen from the UI element under the pointer and the pointer's
 * place on the display, and how often that choice is due again. The element's role or subrole
 * decides first; the distance to the display's edges counts when neither matches. Some tests call
 * that rule directly with pixel positions, others go through infer, which turns a position in the
 * picture into a desktop point, asks the fake lookup about it and then applies the edges. The fake
 * records the points it was asked about, so the mapping can be checked apart from the shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fakes/FakeElementLookup.h"
#include "input/CursorShapeRules.h"

using VQP::CursorShape;
using Element = ElementLookup::Element;

namespace {

// Doubles, so that offsets such as W - 8.01 stay fractional. The right margin starts at W - 8,
// which is 1912, and the bottom one at H - 8, which is 1072.
constexpr double W = 1920;
constexpr double H = 1080;

TEST(CursorShapeRules, RolesAndSubrolesComeBeforeTheEdges) {
    struct Case {
        Element element;
        CursorShape shape;
    };
    // Role and subrole are matched each in its own field: AXButton counts as a role but not as a
    // subrole, and AXCloseButton the other way round. The entry with a trailing space shows that
    // names are not trimmed first.
    const Case cases[] = {
        {FakeElementLookup::withRole("AXTextField"), CursorShape::iBeam},
        {FakeElementLookup::withRole("AXTextArea"), CursorShape::iBeam},
        {FakeElementLookup::withRole("AXSearchField"), CursorShape::iBeam},
        {FakeElementLookup::withRole("AXComboBox"), CursorShape::iBeam},
        {FakeElementLookup::withRole("AXLink"), CursorShape::pointingHand},
        {FakeElementLookup::withRole("AXButton"), CursorShape::pointingHand},
        {FakeElementLookup::withRole("AXMenuButton"), CursorShape::pointingHand},
        {FakeElementLookup::withRole("AXPopUpButton"), CursorShape::pointingHand},
        {FakeElementLookup::withSubrole("AXCloseButton"), CursorShape::pointingHand},
        {FakeElementLookup::withSubrole("AXMinimizeButton"), CursorShape::pointingHand},
        {FakeElementLookup::withSubrole("AXZoomButton"), CursorShape::pointingHand},
        // A text role wins over a window-button subrole.
        {{"AXTextField", "AXCloseButton"}, CursorShape::iBeam},
        // Comparisons are exact and case-sensitive; other roles fall through.
        {FakeElementLookup::withRole("axtextfield"), CursorShape::resizeNWSE},
        {FakeElementLookup::withRole("AXTextField "), CursorShape::resizeNWSE},
        {FakeElementLookup::withRole("AXWindow"), CursorShape::resizeNWSE},
        {FakeElementLookup::withSubrole("AXButton"), CursorShape::resizeNWSE},
        {FakeElementLookup::withRole("AXCloseButton"), CursorShape::resizeNWSE},
        {{}, CursorShape::resizeNWSE},
    };
    for (const Case& c : cases) {
        // At the top-left corner, so an element matching no role rule gives the
        // corner shape.
        EXPECT_EQ(CursorShapeRules::fromElement(c.element, 3, 3, W, H), c.shape)
            << c.element.role.value_or("-") << " / " << c.element.subrole.value_or("-");
    }
}

TEST(CursorShapeRules, EdgesAndCornersOfTheMainDisplay) {
    struct Case {
        double x, y;
        CursorShape shape;
    };
    // A corner needs both coordinates within 8 of an edge. At 8, 8.01 the left edge is near but
    // the top is just missed, so the result is resizeH and not the diagonal shape. W and H
    // themselves still count as the far edges.
    const Case cases[] = {
        {3, 3, CursorShape::resizeNWSE},          // top-left
        {0, 0, CursorShape::resizeNWSE},          //
        {W, H, CursorShape::resizeNWSE},          // bottom-right
        {W - 8, H - 8, CursorShape::resizeNWSE},  //
        {W - 3, 3, CursorShape::resizeNESW},      // top-right
        {3, H - 3, CursorShape::resizeNESW},      // bottom-left
        {5, H / 2, CursorShape::resizeH},         // left edge, halfway down
        {8, H / 2, CursorShape::resizeH},         // the margin is inclusive
        {8.01, H / 2, CursorShape::arrow},        // just inside
        {W - 8, H / 2, CursorShape::resizeH},     //
        {W - 8.01, H / 2, CursorShape::arrow},    //
        {W / 2, 8, CursorShape::resizeV},         // top edge
        {W / 2, 8.01, CursorShape::arrow},        //
        {W / 2, H - 8, CursorShape::resizeV},     // bottom edge in the middle
        {W / 2, H - 8.01, CursorShape::arrow},    //
        {8, 8.01, CursorShape::resizeH},          // near a corner, on one edge only
        {8.01, 8, CursorShape::resizeV},          //
        {W / 2, H / 2, CursorShape::arrow},       // plain window area
    };
    // A role without a rule of its own, so the position alone decides the shape.
    const Element plain = FakeElementLookup::withRole("AXGroup");
    for (const Case& c : cases) {
        EXPECT_EQ(CursorShapeRules::fromElement(plain, c.x, c.y, W, H), c.shape)
            << "at " << c.x << "," << c.y;
    }
}

TEST(CursorShapeRules, InferMapsTheClampedPointerOntoTheMainDisplay) {
    FakeElementLookup lookup;
    FakeMainDisplay display(W, H);
    lookup.set(FakeElementLookup::withRole("AXGroup"));
    struct Case {
        float x, y;
        float mappedX, mappedY;
        CursorShape shape;
    };
    // The clamped position is scaled by the display size and kept on a real pixel: 0.5 gives 0.5 *
    // 1920 = 960, while 1.0 would give 1920 and is held at 1919. That is past 1912, so the shape
    // is resizeH.
    const Case cases[] = {
        {0.5f, 0.5f, 960, 540, CursorShape::arrow},
        {-2.0f, 0.5f, 0, 540, CursorShape::resizeH},    // clamped to 0
        {1.0f, 0.5f, 1919, 540, CursorShape::resizeH},  // the far edge is the last pixel
        {7.5f, 2.0f, 1919, 1079, CursorShape::resizeNWSE},
        {0.5f, 0.0f, 960, 0, CursorShape::resizeV},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            CursorShapeRules::infer(c.x, c.y, &lookup, InputHandler::DisplayView{display.area()}),
            c.shape);
        // Stops the test here if nothing was asked, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(lookup.points().empty());
        EXPECT_EQ(lookup.points().back(), std::make_pair(c.mappedX, c.mappedY));
    }
}

TEST(CursorShapeRules, AFailedOrMissingLookupGivesArrowEvenAtAnEdge) {
    FakeMainDisplay display(W, H);
    FakeElementLookup failing;
    // No element at all differs from an element without a role: the latter falls through to the
    // edges and would give a corner shape at 0,0.
    failing.set(std::nullopt);
    EXPECT_EQ(
        CursorShapeRules::infer(0.0f, 0.0f, &failing, InputHandler::DisplayView{display.area()}),
        CursorShape::arrow);
    // The lookup was asked once, so the arrow came from its failed answer and not from skipping
    // the question.
    EXPECT_EQ(failing.points().size(), 1u);
    EXPECT_EQ(
        CursorShapeRules::infer(0.0f, 0.0f, nullptr, InputHandler::DisplayView{display.area()}),
        CursorShape::arrow);

    // A NaN position has no point to ask about.
    FakeElementLookup lookup;
    // A text field would give iBeam if the lookup were asked, so an arrow here can only come from
    // stopping earlier.
    lookup.set(FakeElementLookup::withRole("AXTextField"));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(
        CursorShapeRules::infer(nan, 0.5f, &lookup, InputHandler::DisplayView{display.area()}),
        CursorShape::arrow);
    EXPECT_TRUE(lookup.points().empty());
    // Without a display size the position maps to 0,0: the corner.
    lookup.set(FakeElementLookup::withRole("AXGroup"));
    EXPECT_EQ(CursorShapeRules::infer(0.5f, 0.5f, &lookup, InputHandler::DisplayView{}),
              CursorShape::resizeNWSE);
}

// A portrait display right of the main one, letterboxed in the picture: the
// lookup gets the desktop point, the edges are that display's own.
TEST(CursorShapeRules, MapsThroughTheShownDisplaysView) {
    // The display is 720 x 1280 with its origin at 1920,0, and fills the picture from x = 0.34375
    // over a width of 0.3125. The middle maps as (0.5 - 0.34375) / 0.3125 = 0.5, then 0.5 * 720 +
    // 1920 = 2280. At x = 0.9 the share exceeds 1 and is clamped, giving the last column, 1920 +
    // 719 = 2639.
    InputHandler::DisplayView view{{720, 1280, 1920, 0}, 0.34375, 0, 0.3125, 1};
    FakeElementLookup lookup;
    lookup.set(FakeElementLookup::withRole("AXGroup"));
    struct Case {
        float x, y;
        float mappedX, mappedY;
        CursorShape shape;
    };
    const Case cases[] = {
        {0.5f, 0.5f, 2280, 640, CursorShape::arrow},
        {0.1f, 0.5f, 1920, 640, CursorShape::resizeH},  // on the left bar: the left edge
        {0.9f, 0.0f, 2639, 0, CursorShape::resizeNESW},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CursorShapeRules::infer(c.x, c.y, &lookup, view), c.shape);
        ASSERT_FALSE(lookup.points().empty());
        EXPECT_EQ(lookup.points().back(), std::make_pair(c.mappedX, c.mappedY));
    }
}

// A poll is due on the first firing, on a changed position and on each count divisible by ten. The
// move at firing 4 does not restart the count, so the next poll comes at 10 and not at 14.
TEST(CursorShapeState, PollsOnMovementAndEveryTenthFiring) {
    CursorShapeState state;
    std::vector<int> polled;
    for (int firing = 1; firing <= 25; ++firing) {
        // The pointer moves once, at firing 4.
        const float x = firing >= 4 ? 0.25f : 0.5f;
        if (state.tick(x, 0.5f)) polled.push_back(firing);
    }
    EXPECT_EQ(polled, (std::vector<int>{1, 4, 10, 20}));
    // The count goes up on firings that do not poll too, while the stored position is the one last
    // polled.
    EXPECT_EQ(state.pollTick, 25);
    EXPECT_EQ(state.lastPolledX, 0.25f);
    EXPECT_EQ(state.lastPolledY, 0.5f);
}

}  // namespace
