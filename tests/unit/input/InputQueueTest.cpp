/*
 * Checks the queue between the threads that post input and a consumer that may be slower, and the
 * step list that moves held modifiers to a wanted set. Pushing merges neighbours that carry no
 * state, such as moves, scrolls and text runs. When the queue exceeds its limit it collapses to
 * the last state of each key and button, while text is kept up to a bound of its own. The tests
 * push events, drain the queue and compare what comes out, or compare the result and log line a
 * push gives.
 */
#include <gtest/gtest.h>

#include "input/InputQueue.h"
#include "input/ModifierChanges.h"
#include "unit/input/InputTestSupport.h"

using InputHandler::EventType;
using InputHandler::InputEvent;
using InputHandler::InputQueue;
using InputHandler::kFlagCommand;
using InputHandler::kFlagControl;
using InputHandler::kFlagShift;
using Events = std::vector<InputEvent>;

namespace {

// Pops until the queue gives an empty optional, so the queue can be used again afterwards.
Events drain(InputQueue& queue) {
    Events out;
    while (auto e = queue.pop()) out.push_back(*e);
    return out;
}

// The event type is the left button's whatever number is passed; the number goes into the event's
// button field.
InputEvent press(bool down, uint8_t button = 0) {
    return ev::mouse(down ? EventType::leftMouseDown : EventType::leftMouseUp, button, 1, 1, 1);
}

TEST(InputQueue, MergesWhatCarriesNoState) {
    struct Case {
        const char* what;
        Events pushed;
        Events queued;
    };
    // Merging looks at the newest queued event, which is why a press splits the moves around it.
    // Scrolls sum to 3 + 4 = 7 and -1 - 2 = -3, and the cap of 60 holds even when an extreme
    // 16-bit value is added. A key 0 release without flags closes a text run and is dropped, while
    // one with flags is a key in its own right.
    const Case cases[] = {
        {"moves: the last wins",
         {ev::move(1, 1), ev::move(2, 2), ev::move(3, 3)},
         {ev::move(3, 3)}},
        {"a press between moves stays",
         {ev::move(1, 1), press(true), ev::move(2, 2), ev::move(3, 3)},
         {ev::move(1, 1), press(true), ev::move(3, 3)}},
        {"scrolls add up", {ev::scroll(3, -1), ev::scroll(4, -2)}, {ev::scroll(7, -3)}},
        {"scrolls stay within the cap",
         {ev::scroll(50, -50), ev::scroll(50, -50), ev::scroll(32767, -32768)},
         {ev::scroll(60, -60)}},
        {"text runs join, their closing key-ups go",
         {ev::text(u"ab"), ev::key(false, 0, {}), ev::text(u"cd"), ev::key(false, 0, {})},
         {ev::text(u"abcd")}},
        {"a key 0 with flags after text is a key",
         {ev::text(u"ab"), ev::key(false, 0, 0)},
         {ev::text(u"ab"), ev::key(false, 0, 0)}},
    };
    for (const Case& c : cases) {
        InputQueue queue;
        for (const InputEvent& e : c.pushed) queue.push(e);
        EXPECT_EQ(drain(queue), c.queued) << c.what;
    }
}

TEST(InputQueue, AnOverflowNeverLosesTheStateOfAButtonOrKey) {
    // 40,000 alternating presses of a button and a key, with moves and scrolls, while the
    // consumer takes one event in seven: what it injects ends in the state pushed last.
    struct State {
        bool button = false, key = false;
        uint64_t modifiers = 0;
        // Follows the events as a receiver would. A key event without flags leaves the modifiers
        // as they were.
        void apply(const InputEvent& e) {
            if (e.type == EventType::leftMouseDown || e.type == EventType::leftMouseUp)
                button = e.type == EventType::leftMouseDown;
            if (e.type == EventType::keyDown || e.type == EventType::keyUp) {
                key = e.type == EventType::keyDown;
                modifiers = e.flags.value_or(modifiers);
            }
            if (e.type == EventType::scrollWheel) {
                EXPECT_LE(e.wheel1, InputHandler::kMaxScrollLines);
            }
        }
    };
    for (const bool endHeld : {false, true}) {
        InputQueue queue(100);
        State pushed, injected;
        int collapses = 0;
        // The last round decides the final state: 40000 rounds end at i = 39999, which is odd and
        // releases, and 40001 end at i = 40000, which is even and presses.
        const int count = endHeld ? 40001 : 40000;
        for (int i = 0; i < count; ++i) {
            const InputEvent events[] = {press(i % 2 == 0), ev::move(i, i),
                                         ev::key(i % 2 == 0, 12, i % 3 ? kFlagShift : 0),
                                         ev::scroll(1, 0)};
            for (const InputEvent& e : events) {
                pushed.apply(e);
                // The comparison adds 1 for a collapse and 0 otherwise.
                collapses += queue.push(e) == InputQueue::Push::collapsed;
            }
            // One event more than the limit of 100 is allowed for.
            ASSERT_LE(queue.size(), 101u);
            // Four events go in each round and one comes out every seventh, so the queue must
            // overflow. The optional can be dereferenced because this round has just pushed.
            if (i % 7 == 0) injected.apply(*queue.pop());
        }
        while (auto e = queue.pop()) injected.apply(*e);
        // Makes sure that the overflow really took place; without it the state checks would prove
        // little.
        EXPECT_GT(collapses, 100);
        EXPECT_EQ(injected.button, endHeld);
        EXPECT_EQ(injected.key, endHeld);
        EXPECT_EQ(injected.modifiers, pushed.modifiers);
    }
}

TEST(InputQueue, ACollapseKeepsAHeldPressAndAllText) {
    InputQueue queue(4);
    queue.push(ev::text(u"one "));
    queue.push(press(true, 1));
    // The last of the ten is i = 9, a release, so a single key-up remains of them. The button
    // press has no release and must survive. The text moves behind both, where "two" can join it.
    for (int i = 0; i < 10; ++i) queue.push(ev::key(i % 2 == 0, 3, 0));
    queue.push(ev::text(u"two"));
    EXPECT_EQ(drain(queue), (Events{press(true, 1), ev::key(false, 3, 0), ev::text(u"one two")}));
}

TEST(InputQueue, TextBeyondItsBoundIsDropped) {
    InputQueue queue;
    // Two such blocks fill the bound exactly and are accepted; one more unit is too many. Popping
    // the text makes room again.
    const std::u16string block(InputQueue::kMaxTextUnits / 2, u'x');
    EXPECT_EQ(queue.push(ev::text(block)), InputQueue::Push::queued);
    EXPECT_EQ(queue.push(ev::text(block)), InputQueue::Push::queued);
    EXPECT_EQ(queue.push(ev::text(u"y")), InputQueue::Push::textDropped);
    ASSERT_TRUE(queue.pop());
    EXPECT_EQ(queue.push(ev::text(u"y")), InputQueue::Push::queued);
}

TEST(InputQueue, APosterSaysACollapseAndTheFirstDroppedTextOfAnEpisode) {
    InputQueue queue(4);
    // Four alternating events fill the limit without a note. The fifth collapses them to the
    // release of key 3, which with the press of key 5 makes the two left.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(queue.pushNoting(ev::key(i % 2 == 0, 3, 0), "X"));
    EXPECT_EQ(queue.pushNoting(ev::key(true, 5, 0), "X server"),
              "input: X server not keeping up — queued events merged to the last of each key, "
              "button and move (2 left)");
    drain(queue);

    InputQueue texts;
    const std::u16string block(InputQueue::kMaxTextUnits, u'x');
    const std::string dropped = "input: compositor not keeping up — text dropped";
    EXPECT_FALSE(texts.pushNoting(ev::text(block), "compositor"));
    EXPECT_EQ(texts.pushNoting(ev::text(u"y"), "compositor"), dropped);
    EXPECT_FALSE(texts.pushNoting(ev::text(u"y"), "compositor"));  // the same episode
    drain(texts);
    // A text that is queued again ends the episode, so the next drop is reported once more.
    EXPECT_FALSE(texts.pushNoting(ev::text(block), "compositor"));  // queued: a new episode
    EXPECT_EQ(texts.pushNoting(ev::text(u"y"), "compositor"), dropped);
}

TEST(ModifierChanges, ReleaseWhatIsNotNamedThenPressWhatIs) {
    using C = InputHandler::ModifierChange;
    using InputHandler::kKeyCommand;
    using InputHandler::kKeyControl;
    using InputHandler::kKeyShift;
    struct Case {
        uint64_t held, wanted;
        std::vector<C> changes;
    };
    // Releases come before presses, so old and new modifiers are not held together. Presses run
    // from Shift to Command and releases the other way, as in the last case, where Command goes up
    // before Shift.
    const Case cases[] = {
        {0, 0, {}},
        {kFlagShift, kFlagShift, {}},
        {kFlagShift, 0, {{kKeyShift, kFlagShift, false}}},
        {0,
         kFlagShift | kFlagCommand,
         {{kKeyShift, kFlagShift, true}, {kKeyCommand, kFlagCommand, true}}},
        {kFlagShift | kFlagCommand,
         kFlagControl | 0x10000,  // other flags are no modifier
         {{kKeyCommand, kFlagCommand, false},
          {kKeyShift, kFlagShift, false},
          {kKeyControl, kFlagControl, true}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InputHandler::modifierChanges(c.held, c.wanted), c.changes)
            << c.held << " -> " << c.wanted;
    }
}

}  // namespace
