/*
 * Checks the path from key and text payloads to posted events. Key payloads carry a usage and
 * modifier bits; the handler maps the usage to a key code, wraps the key in modifier events and
 * keeps the set of pressed codes. Text payloads are checked for length and decoded from UTF-8,
 * then typed in short runs, each a key-down with the text followed by a bare key-up. The recording
 * poster's take empties its list, so each comparison covers just the events since the one before.
 */
#include <gtest/gtest.h>

#include "support/StderrCapture.h"
#include "unit/input/InputTestSupport.h"

using InputHandler::InputEvent;
using InputHandler::KeyState;
using Events = std::vector<InputEvent>;

namespace {

// The test framework builds a new object for each test, so pressed keys and posted events do not
// carry over from one test to another.
class KeyInputTest : public ::testing::Test, protected InputFixture {
protected:
    void key(uint16_t usage, uint8_t modifiers, bool down) {
        InputHandler::handleKey(keys, keyPayload(usage, modifiers, down), env);
    }
    KeyState keys;
};

TEST(HID2VK, MapsExactlyTheTable) {
    struct Case {
        uint16_t usage;
        std::optional<uint16_t> code;
    };
    // 0x104 has the low byte of a mapped usage, so it would wrongly give code 0 if the usage were
    // cut to eight bits. Code 0 is itself a valid result, hence the optional.
    const Case cases[] = {
        {0x04, 0x00}, {0x1D, 0x06}, {0x1E, 0x12}, {0x27, 0x1D}, {0x28, 0x24}, {0x31, 0x2A},
        {0x33, 0x29}, {0x39, 0x39}, {0x3A, 0x7A}, {0x45, 0x6F}, {0x49, 0x72}, {0x52, 0x7E},
        {0x32, {}},   {0x46, {}},   {0x47, {}},   {0x48, {}},   {0x53, {}},   {0x59, {}},
        {0xE0, {}},   {0xE1, {}},   {0xE7, {}},   {0x00, {}},   {0x03, {}},   {0x104, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(InputHandler::HID2VK(c.usage), c.code) << c.usage;
    int mapped = 0;
    // The counter is wider than the usage: a uint16_t would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
        if (InputHandler::HID2VK(static_cast<uint16_t>(usage))) ++mapped;
    }
    // Together with the samples above, the total catches an entry added or lost elsewhere in the
    // table.
    EXPECT_EQ(mapped, 75);
}

TEST_F(KeyInputTest, ModifierSequences) {
    using namespace InputHandler;
    struct Case {
        const char* name;
        uint8_t modifiers;
        bool down;
        Events events;
    };
    // On a press the modifiers go down first, each event carrying the flags gathered so far:
    // 0x20000, then 0x60000, 0xE0000 and 0x1E0000. On a release the key goes up first with the
    // full flags, then the modifiers in reverse, each event without its own flag. Modifier bits 4
    // to 7 add nothing.
    const Case cases[] = {
        {"a down with Shift", 0x01, true, {ev::flags(56, 0x20000), ev::key(true, 0x00, 0x20000)}},
        {"a up with Shift", 0x01, false, {ev::key(false, 0x00, 0x20000), ev::flags(56, 0)}},
        {"all four down",
         0x0F,
         true,
         {ev::flags(56, 0x20000), ev::flags(59, 0x60000), ev::flags(58, 0xE0000),
          ev::flags(55, 0x1E0000), ev::key(true, 0x00, 0x1E0000)}},
        {"all four up",
         0x0F,
         false,
         {ev::key(false, 0x00, 0x1E0000), ev::flags(55, 0xE0000), ev::flags(58, 0x60000),
          ev::flags(59, 0x20000), ev::flags(56, 0)}},
        {"Shift and Option up",
         0x05,
         false,
         {ev::key(false, 0x00, 0xA0000), ev::flags(58, 0x20000), ev::flags(56, 0)}},
        {"Command down", 0x08, true, {ev::flags(55, 0x100000), ev::key(true, 0x00, 0x100000)}},
        {"bits 4 to 7 alone", 0xF0, true, {ev::key(true, 0x00, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        key(0x04, c.modifiers, c.down);
        EXPECT_EQ(poster->take(), c.events);
    }
}

TEST_F(KeyInputTest, UnmappedAndShortPayloadsDoNothing) {
    for (uint16_t usage : {0xE1, 0x46, 0x59}) {
        key(usage, 0x0F, true);
        key(usage, 0x0F, false);
    }
    // Three bytes, one short of a key payload. The usage in it is a mapped one, so the length
    // alone must stop it.
    InputHandler::handleKey(keys, VQP::Bytes{0x00, 0x04, 0x00}, env);
    EXPECT_TRUE(poster->take().empty());
    EXPECT_TRUE(keys.pressedKeys.empty());
}

TEST_F(KeyInputTest, HeldKeysAreTrackedAndReleased) {
    key(0x04, 0, true);
    // A repeated down is posted again, but the set holds the code once.
    key(0x04, 0, true);
    key(0x05, 0, true);
    EXPECT_EQ(poster->take(),
              (Events{ev::key(true, 0x00, 0), ev::key(true, 0x00, 0), ev::key(true, 0x0B, 0)}));
    EXPECT_EQ(keys.pressedKeys, (std::set<uint16_t>{0x00, 0x0B}));
    key(0x06, 0, false);  // never pressed: posted, nothing else changes
    EXPECT_EQ(poster->take(), (Events{ev::key(false, 0x08, 0)}));
    EXPECT_EQ(keys.pressedKeys.size(), 2u);
    // Codes come out in ascending order because the set is sorted. These releases carry no flags
    // at all, unlike those from handleKey, which carry 0.
    InputHandler::releaseKeys(keys.pressedKeys, env);
    EXPECT_EQ(poster->take(), (Events{ev::key(false, 0x00, {}), ev::key(false, 0x0B, {})}));
    // Posts a release for all four modifiers without looking at what is held, in the same reverse
    // order as a key-up.
    InputHandler::resetModifiers(env);
    EXPECT_EQ(poster->take(),
              (Events{ev::flags(55, 0), ev::flags(58, 0), ev::flags(59, 0), ev::flags(56, 0)}));
}

TEST_F(KeyInputTest, TextCommitLengthsAndLogLines) {
    struct Case {
        const char* name;
        VQP::Bytes payload;
        std::string log;  // empty: no line
        size_t runs;
    };
    const std::string ascii4096(4096, 'a');
    // 4096 units in runs of 20 make 204 full runs and one of 16, so 205. A length of 10 with 8
    // bytes present is refused like one over 4096. Invalid UTF-8 passes the length check and is
    // logged, but posts nothing.
    const Case cases[] = {
        {"1 byte", VQP::Bytes{0x00}, "", 0},
        {"L = 0", textPayload(0, ""), "TEXT_COMMIT 0B", 0},
        {"L = 4096 typed", textPayload(4096, ascii4096), "TEXT_COMMIT 4096B", 205},
        {"L = 4097 dropped", textPayload(4097, ascii4096 + "a"),
         "textCommit oversized (4097B) \u2014 dropping", 0},
        {"truncated", textPayload(10, "12345678"), "textCommit oversized (10B) \u2014 dropping", 0},
        {"bytes after L ignored", textPayload(3, "abcdef"), "TEXT_COMMIT 3B", 1},
        {"invalid UTF-8 types nothing", textPayload(2, "\xC3\x28"), "TEXT_COMMIT 2B", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        {
            StderrCapture capture;
            InputHandler::handleTextCommit(c.payload, env);
            lines = capture.messages();
        }
        EXPECT_EQ(lines,
                  c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
        // Each run is a key-down and a key-up, hence twice the runs.
        EXPECT_EQ(poster->take().size(), c.runs * 2);
    }
}

// A line break written CR LF types one Return; lone CRs and LFs stay.
TEST_F(KeyInputTest, TextCommitTypesCrLfAsOneLineBreak) {
    // Only CR directly followed by LF is joined: in the last case the first CR stays and the pair
    // after it becomes LF. LF before CR is no pair and stays as two.
    const std::pair<std::string, std::u16string> cases[] = {
        {"a\r\nb", u"a\nb"},
        {"\r\n\r\n", u"\n\n"},
        {"a\rb\nc\n\r", u"a\rb\nc\n\r"},
        {"\r\r\n", u"\r\n"},
    };
    for (const auto& [bytes, typed] : cases) {
        StderrCapture capture;
        InputHandler::handleTextCommit(textPayload(bytes.size(), bytes), env);
        const Events events = poster->take();
        // One run makes two events; stopping here on a mismatch keeps events[0] from reading an
        // empty vector.
        ASSERT_EQ(events.size(), 2u) << bytes;
        EXPECT_TRUE(events[0].unicode == typed) << bytes;
    }
}

TEST_F(KeyInputTest, TextIsTypedInRunsOfTwentyCodeUnits) {
    // 43 letters and an emoji: 45 code units, the emoji cut by no run boundary.
    std::u16string text(43, u'x');
    // The emoji takes two UTF-16 units, so 43 + 2 = 45 is typed as 20, 20 and 5.
    text += u"\U0001F600";
    InputHandler::postTextCommit(text, env);
    const Events expected{ev::text(text.substr(0, 20)),  ev::key(false, 0, {}),
                          ev::text(text.substr(20, 20)), ev::key(false, 0, {}),
                          ev::text(text.substr(40, 5)),  ev::key(false, 0, {})};
    EXPECT_EQ(poster->take(), expected);
    // Empty text posts nothing, not even the closing key-up.
    InputHandler::postTextCommit(u"", env);
    EXPECT_TRUE(poster->take().empty());
}

TEST(Utf8ToUtf16, WellFormedAndMalformed) {
    struct Case {
        std::string bytes;
        std::optional<std::u16string> units;
    };
    // Empty input is well formed and gives an empty string, while malformed input gives no value
    // at all, so nothing is decoded in part. In the long case the euro sign's three bytes become
    // one unit and the emoji's four become two.
    const Case cases[] = {
        {"", u""},
        {"h\xC3\xA9llo \xE2\x82\xAC\xF0\x9F\x98\x80 \xED\x95\x9C",
         u"h\u00e9llo \u20ac\U0001F600 \ud55c"},
        {"\xC0\xAF", {}},          // overlong
        {"\xED\xA0\x80", {}},      // surrogate
        {"\xF4\x90\x80\x80", {}},  // above U+10FFFF
        {"\xE2\x82", {}},          // cut
        {"\x80", {}},              // stray continuation
        {"\xC3\x28", {}},          // bad continuation
    };
    for (const Case& c : cases) EXPECT_EQ(InputHandler::utf8ToUtf16(c.bytes), c.units) << c.bytes;
}

}  // namespace
