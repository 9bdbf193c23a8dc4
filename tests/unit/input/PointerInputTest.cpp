/*
 * Feeds pointer messages to `InputHandler::handlePointer` and compares the posted events with
 * exact lists. A message goes from `send` through the handler, which reads and updates `pointer`,
 * into `poster`; `take` hands over the events so far and leaves the queue empty for the next
 * check. What a message yields depends on earlier ones, through the held buttons and the click
 * series, so the tables of sequences reset `pointer` for each case. Time passes only when a test
 * adds to `clock`. Expected positions rest on a main display 1024 wide and 512 high.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "unit/input/InputTestSupport.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::PointerState;
using Events = std::vector<InputEvent>;

namespace {

class PointerInputTest : public ::testing::Test, protected InputFixture {
protected:
    // Takes the bytes as they are, so that a test can send a payload of the wrong length; the
    // other overload builds a well-formed one and ends up here.
    void send(const VQP::Bytes& payload) { InputHandler::handlePointer(pointer, payload, env); }
    void send(float x, float y, uint8_t buttons, int16_t h = 0, int16_t v = 0) {
        send(pointerPayload(x, y, buttons, h, v));
    }
    // Carries the held buttons, the last position and the click series from one message to the
    // next.
    PointerState pointer;
};

TEST_F(PointerInputTest, PayloadLengthAndCoordinateRange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        VQP::Bytes payload;
        Events events;
    };
    VQP::Bytes twelve = pointerPayload(0.5f, 0.5f, 0);
    twelve.pop_back();
    VQP::Bytes twenty = pointerPayload(0.25f, 0.5f, 0);
    // The seven extra bytes are 0xFF rather than zero, so that taking one of them for a button or
    // scroll value would show in the events.
    twenty.resize(20, 0xFF);
    // Positions up to 0.05 outside 0..1 are accepted and clamped; beyond that the whole message is
    // dropped. The refused positions come with a pressed button, two of them also with a scroll of
    // -3, so dropping just the move would still leave an event or a `prev` of 1.
    const Case cases[] = {
        {"12 bytes", twelve, {}},
        {"20 bytes acts on 13", twenty, {ev::move(256, 256)}},
        // The far edge is the last pixel, never the first of a display beside it.
        {"1.05 lands on the right edge", pointerPayload(1.05f, 0, 0), {ev::move(1023, 0)}},
        {"-0.05 lands on the left edge", pointerPayload(-0.05f, 1, 0), {ev::move(0, 511)}},
        {"above 1.05", pointerPayload(std::nextafter(1.05f, 2.0f), 0.5f, 1, 0, -3), {}},
        {"below -0.05", pointerPayload(0.5f, -0.0500001f, 1, 0, -3), {}},
        {"NaN", pointerPayload(nan, 0.5f, 1), {}},
        {"infinite", pointerPayload(0.5f, inf, 1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointer = PointerState{};
        send(c.payload);
        EXPECT_EQ(poster->take(), c.events);
        EXPECT_EQ(pointer.prev, 0);
    }
}

TEST_F(PointerInputTest, DroppedMessageLeavesTheStateAlone) {
    send(0.1f, 0.2f, 0);
    // Discards the first move, so that the next check sees only what the refused message posted.
    poster->take();
    send(2.0f, 0.5f, 1);
    EXPECT_TRUE(poster->take().empty());
    EXPECT_FLOAT_EQ(pointer.lastX, 0.1f);
    EXPECT_FLOAT_EQ(pointer.lastY, 0.2f);
}

TEST_F(PointerInputTest, PositionIsStoredAsReceivedAndClampedWhenMapped) {
    // Both values lie within the 0.05 tolerance but off the display. Storing them unclamped keeps
    // the mapping to 1023 and 0 a separate, later step.
    send(1.04f, -0.01f, 0);
    EXPECT_FLOAT_EQ(pointer.lastX, 1.04f);
    EXPECT_FLOAT_EQ(pointer.lastY, -0.01f);
    EXPECT_EQ(poster->take(), (Events{ev::move(1023, 0)}));
}

// With a picture of another display, positions are on that picture: through
// its letterbox onto that display's desktop area; bars go to the nearest edge.
TEST_F(PointerInputTest, PositionsMapThroughTheShownDisplay) {
    // A 720x1280 portrait display right of the main one, in a 1920x1080 picture.
    pointer.shownView = [] {
        // Scaled to a height of 1080, the display is about 608 wide, which leaves bars of (1920 -
        // 608) / 2 = 656 on each side. The view holds these as fractions of the picture: left,
        // top, width, height.
        return InputHandler::DisplayView{{720, 1280, 1024, 0}, 656.0 / 1920, 0, 608.0 / 1920, 1};
    };
    struct Case {
        const char* name;
        float x, y;
        double px, py;
    };
    // For the centre, (0.5 - 656/1920) / (608/1920) = 0.5 of the display's width, so x = 1024 +
    // 0.5 * 720 = 1384. In the right bar, 0.95 lies past the picture's end at about 0.658 and is
    // clamped to the last pixel, 1024 + 719.
    const Case cases[] = {
        {"centre", 0.5f, 0.5f, 1024 + 360, 640},
        {"picture's left edge", 656.0f / 1920, 0, 1024, 0},
        {"left bar", 0.1f, 0.25f, 1024, 320},
        {"right bar, bottom", 0.95f, 1.0f, 1024 + 719, 1279},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.x, c.y, 0);
        const auto events = poster->take();
        ASSERT_EQ(events.size(), 1u);
        // The fractions pass through float, so the mapped position can be off by a tiny amount and
        // is not compared exactly.
        EXPECT_NEAR(events[0].x, c.px, 0.01);
        EXPECT_NEAR(events[0].y, c.py, 0.01);
    }
    // No picture yet: the main display, filling it.
    pointer.shownView = [] { return std::optional<InputHandler::DisplayView>(); };
    send(0.5f, 0.5f, 0);
    EXPECT_EQ(poster->take(), (Events{ev::move(512, 256)}));
}

TEST_F(PointerInputTest, ClickSeries) {
    // Each step: press then release of the left button at (x, y) after `dt` s.
    struct Step {
        double dt;
        double x;
        double y;
        int64_t state;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A press continues the series up to and including 0.5 s and 10 units on each axis from the
    // press before it; 0.51 s or 10.5 units starts again at 1. In the last case the fourth press
    // is 30 units from the first but 10 from the third, so it still counts 4.
    const Case cases[] = {
        {"double then triple", {{0, 100, 100, 1}, {0.25, 110, 110, 2}, {0.5, 120, 100, 3}}},
        {"too late", {{0, 100, 100, 1}, {0.51, 100, 100, 1}}},
        {"too far in x", {{0, 100, 100, 1}, {0.1, 110.5, 100, 1}}},
        {"too far in y", {{0, 100, 100, 1}, {0.1, 100, 89.5, 1}}},
        {"series moves with the newest press",
         {{0, 100, 100, 1}, {0.25, 110, 100, 2}, {0.25, 120, 100, 3}, {0.25, 130, 100, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh state, "too far in x" would go on from "too late": its first press comes
        // at the same time and place as the last one there and would count 2.
        pointer = PointerState{};
        poster->take();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const int64_t expected = i == 0 ? 1 : s.state;
            clock += s.dt;
            const float x = static_cast<float>(s.x / 1024), y = static_cast<float>(s.y / 512);
            send(x, y, 0x01);
            send(x, y, 0x00);
            // Repeats the trip through float that the position makes in the message, so that the
            // exact comparison of doubles holds.
            const double px = static_cast<double>(x) * 1024, py = static_cast<double>(y) * 512;
            EXPECT_EQ(poster->take(),
                      (Events{ev::mouse(EventType::leftMouseDown, 0, px, py, expected),
                              ev::mouse(EventType::leftMouseUp, 0, px, py, expected)}))
                << "step " << i;
        }
    }
}

// The right press starts its own series at 1 and does not break the left one, whose second press
// comes 0.2 s after its first and counts 2.
TEST_F(PointerInputTest, SeriesArePerButton) {
    send(0.1f, 0.2f, 0x01);
    send(0.1f, 0.2f, 0x00);
    clock += 0.1;
    send(0.1f, 0.2f, 0x02);
    send(0.1f, 0.2f, 0x00);
    clock += 0.1;
    send(0.1f, 0.2f, 0x01);
    const Events events = poster->take();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[2].type, EventType::rightMouseDown);
    EXPECT_EQ(events[2].clickState, 1);
    EXPECT_EQ(events[4].type, EventType::leftMouseDown);
    EXPECT_EQ(events[4].clickState, 2);
}

TEST_F(PointerInputTest, ButtonSequences) {
    // Each case: the messages (x, y, buttons) from a fresh state, then the events.
    struct Msg {
        float x;
        float y;
        uint8_t buttons;
    };
    struct Case {
        const char* name;
        std::vector<Msg> msgs;
        Events events;
    };
    using T = EventType;
    // Bits 0, 1 and 2 are left, right and middle. A message that changes one of these buttons
    // posts the button event at its new position instead of a move; with no change it posts a drag
    // for one held button, left before right, or a move if none is held.
    const Case cases[] = {
        {"moves without buttons",
         {{0.125f, 0.125f, 0}, {0.25f, 0.25f, 0}},
         {ev::move(128, 64), ev::move(256, 128)}},
        {"release at its own position, no move",
         {{0.125f, 0.125f, 1}, {0.375f, 0.75f, 0}},
         {ev::mouse(T::leftMouseDown, 0, 128, 64, 1), ev::mouse(T::leftMouseUp, 0, 384, 384, 1)}},
        {"left drag",
         {{0.125f, 0.125f, 1}, {0.25f, 0.125f, 1}, {0.375f, 0.125f, 1}},
         {ev::mouse(T::leftMouseDown, 0, 128, 64, 1), ev::mouse(T::leftMouseDragged, 0, 256, 64, 1),
          ev::mouse(T::leftMouseDragged, 0, 384, 64, 1)}},
        {"drag after a double click carries 2",
         {{0.125f, 0.125f, 1}, {0.125f, 0.125f, 0}, {0.125f, 0.125f, 1}, {0.25f, 0.125f, 1}},
         {ev::mouse(T::leftMouseDown, 0, 128, 64, 1), ev::mouse(T::leftMouseUp, 0, 128, 64, 1),
          ev::mouse(T::leftMouseDown, 0, 128, 64, 2),
          ev::mouse(T::leftMouseDragged, 0, 256, 64, 2)}},
        {"left and right together, then only left drags",
         {{0.5f, 0.5f, 3}, {0.625f, 0.5f, 3}},
         {ev::mouse(T::leftMouseDown, 0, 512, 256, 1), ev::mouse(T::rightMouseDown, 1, 512, 256, 1),
          ev::mouse(T::leftMouseDragged, 0, 640, 256, 1)}},
        {"middle drag",
         {{0.5f, 0.5f, 4}, {0.625f, 0.5f, 4}},
         {ev::mouse(T::otherMouseDown, 2, 512, 256, 1),
          ev::mouse(T::otherMouseDragged, 2, 640, 256, 1)}},
        {"right held, left pressed: left down, right drags no more",
         {{0.5f, 0.5f, 2}, {0.5f, 0.5f, 3}, {0.625f, 0.5f, 3}},
         {ev::mouse(T::rightMouseDown, 1, 512, 256, 1), ev::mouse(T::leftMouseDown, 0, 512, 256, 1),
          ev::mouse(T::leftMouseDragged, 0, 640, 256, 1)}},
        {"bit 3 alone posts nothing, nor does its release",
         {{0.5f, 0.5f, 8}, {0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}},
         {ev::move(512, 256)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointer = PointerState{};
        poster->take();
        for (const Msg& m : c.msgs) send(m.x, m.y, m.buttons);
        EXPECT_EQ(poster->take(), c.events);
        // The button byte is stored whole, including a bit that posts no event.
        EXPECT_EQ(pointer.prev, c.msgs.back().buttons);
    }
}

TEST_F(PointerInputTest, ScrollComesAfterThePointerEvents) {
    struct Case {
        int16_t horizontal;
        int16_t vertical;
        Events events;
    };
    // Mind the order: the message and this table give horizontal first, `ev::scroll` takes
    // vertical first. So {7, 0} becomes scroll(0, 7), and {61, -61} is limited to scroll(-60, 60).
    const Case cases[] = {
        {0, 0, {ev::move(512, 256)}},
        {0, -3, {ev::move(512, 256), ev::scroll(-3, 0)}},
        {7, 0, {ev::move(512, 256), ev::scroll(0, 7)}},
        // One message scrolls at most kMaxScrollLines each way.
        {-60, 60, {ev::move(512, 256), ev::scroll(60, -60)}},
        {61, -61, {ev::move(512, 256), ev::scroll(-60, 60)}},
        {-32768, 32767, {ev::move(512, 256), ev::scroll(60, -60)}},
    };
    for (const Case& c : cases) {
        send(0.5f, 0.5f, 0, c.horizontal, c.vertical);
        EXPECT_EQ(poster->take(), c.events) << c.horizontal << "," << c.vertical;
    }
    // A press in the same message is posted before the scroll too, not just a move.
    send(0.5f, 0.5f, 1, 0, 2);
    EXPECT_EQ(poster->take(),
              (Events{ev::mouse(EventType::leftMouseDown, 0, 512, 256, 1), ev::scroll(2, 0)}));
}

TEST_F(PointerInputTest, WithoutADisplayEverythingMapsToTheOrigin) {
    env.mainDisplay = nullptr;
    send(0.7f, 0.7f, 0);
    EXPECT_EQ(poster->take(), (Events{ev::move(0, 0)}));
}

}  // namespace
