/*
 * Checks that text planned as key strokes reaches a client unchanged. planTyping splits a text
 * into batches, each with the characters its keymap must add and the strokes to press; the keymap
 * text for those extras is then compiled with xkbcommon and the strokes are replayed on it, so
 * tests compare typed text, not just key codes. A batch's strokes are only meaningful with the
 * keymap made from that same batch's extras.
 */
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>

#include "platform/wlroots/TypingPlan.h"
#include "platform/wlroots/VirtualKeymap.h"

namespace {

using wlroots::TypingBatch;
using wlroots::VirtualKeymap;
using Stroke = VirtualKeymap::Stroke;

// evdev codes of a few US keys.
constexpr unsigned kA = 30, kH = 35, kL = 38, kO = 24, kSpace = 57, kOne = 2, kEnter = 28;

struct KeymapDeleter {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateDeleter {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

// What a client types with an uploaded keymap: the keymap read back as a
// client reads it, each stroke pressed with Shift's mask where it asks for it.
std::u32string typedBy(const std::string& keymapText, const std::vector<Stroke>& strokes,
                       uint32_t shiftMask) {
    // Without default include paths the keymap text has to be self-contained, since includes would
    // not resolve.
    auto* context = xkb_context_new(XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    std::unique_ptr<xkb_keymap, KeymapDeleter> keymap(xkb_keymap_new_from_string(
        context, keymapText.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    // The keymap keeps its own reference to the context, so ours can go now, before the early
    // return below.
    xkb_context_unref(context);
    if (!keymap) return U"<no keymap>";
    std::unique_ptr<xkb_state, StateDeleter> state(xkb_state_new(keymap.get()));
    std::u32string typed;
    for (const auto& s : strokes) {
        // The call replaces the whole modifier state, so Shift from one stroke does not leak into
        // the next.
        xkb_state_update_mask(state.get(), s.shift ? shiftMask : 0, 0, 0, 0, 0, 0);
        // XKB keycodes are evdev codes plus 8: kA, 30, is looked up as 38.
        const uint32_t c = xkb_state_key_get_utf32(state.get(), s.code + 8);
        // A key without a character yields 0; the '?' keeps later characters at their positions in
        // a failed comparison.
        typed += c ? static_cast<char32_t>(c) : U'?';
    }
    return typed;
}

class TypingPlanTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(keymap.valid()) << "XKB data (xkb-data) is missing"; }
    VirtualKeymap keymap;
};

TEST_F(TypingPlanTest, TheLayoutsOwnKeysTypeAsciiWithShiftWhereTheLevelNeedsIt) {
    struct Case {
        char32_t c;
        std::optional<Stroke> stroke;
    };
    // The last two cases have no stroke for different reasons: U+00E9 is not on the layout, and
    // U+0001 is a control code.
    const Case cases[] = {
        {U'a', Stroke{kA, false}},  {U'A', Stroke{kA, true}},       {U'1', Stroke{kOne, false}},
        {U'!', Stroke{kOne, true}}, {U'\n', Stroke{kEnter, false}}, {U'\u00e9', std::nullopt},
        {U'\x01', std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keymap.baseStroke(c.c, {}), c.stroke) << static_cast<uint32_t>(c.c);
    }
    // A key the user holds does not type: the character goes on a spare key.
    EXPECT_EQ(keymap.baseStroke(U'a', {kA}), std::nullopt);
}

TEST_F(TypingPlanTest, OneUploadCarriesEveryCharacterOutsideTheLayoutAndTypesTheTextInOrder) {
    // The text has four distinct characters outside the layout, so fewer spare keys could not
    // carry it in one upload.
    ASSERT_GE(keymap.spareCount(), 4u);
    const std::u32string text = U"h\u00e9llo \ud55c\uae00 \U0001F44D\u00e9";
    const auto batches = wlroots::planTyping(text, keymap, {});
    ASSERT_EQ(batches.size(), 1u);
    // U+00E9 occurs twice in the text but takes one spare key, and the extras follow the order of
    // first appearance.
    EXPECT_EQ(batches[0].extras,
              (std::vector<char32_t>{U'\u00e9', U'\ud55c', U'\uae00', U'\U0001F44D'}));
    // Each character gives one stroke, so stroke indexes match text indexes. Index 1 is U+00E9,
    // whose spare key is not fixed here; the replay below covers it.
    EXPECT_EQ(batches[0].strokes[0], (Stroke{kH, false}));
    EXPECT_EQ(batches[0].strokes[2], (Stroke{kL, false}));
    EXPECT_EQ(batches[0].strokes[4], (Stroke{kO, false}));
    EXPECT_EQ(batches[0].strokes[5], (Stroke{kSpace, false}));
    EXPECT_EQ(typedBy(keymap.text(batches[0].extras), batches[0].strokes, keymap.shiftMask()),
              text);
}

TEST_F(TypingPlanTest, MoreCharactersThanSpareKeysTakeSeveralUploadsInOrder) {
    std::u32string text;
    // With 10 spare keys this makes 23 distinct characters, split 10, 10 and 3.
    const size_t count = keymap.spareCount() * 2 + 3;
    for (size_t i = 0; i < count; ++i) text += static_cast<char32_t>(0x4E00 + i);
    // These two are on the layout and need no spare key, so the count stays at three batches.
    text += U"Ab";
    const auto batches = wlroots::planTyping(text, keymap, {});
    ASSERT_EQ(batches.size(), 3u);
    std::u32string typed;
    for (const auto& batch : batches) {
        EXPECT_LE(batch.extras.size(), keymap.spareCount());
        // Replay each batch with its own keymap, because a spare key can stand for another
        // character in the next one.
        typed += typedBy(keymap.text(batch.extras), batch.strokes, keymap.shiftMask());
    }
    EXPECT_EQ(typed, text);
}

TEST_F(TypingPlanTest, ControlCodesAreLeftOutAndPlainTextNeedsNoUpload) {
    const auto batches = wlroots::planTyping(U"a\x1b\tb\x7f", keymap, {});
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].extras.empty());
    EXPECT_EQ(typedBy(keymap.text({}), batches[0].strokes, keymap.shiftMask()), U"a\tb");
    // When nothing typable remains there is no batch at all, not one without strokes.
    EXPECT_TRUE(wlroots::planTyping(U"\x01\x02", keymap, {}).empty());
}

TEST_F(TypingPlanTest, TheModifierMasksAreDistinctBits) {
    const uint32_t masks[] = {keymap.shiftMask(), keymap.controlMask(), keymap.altMask(),
                              keymap.superMask()};
    uint32_t all = 0;
    for (uint32_t m : masks) {
        EXPECT_EQ(__builtin_popcount(m), 1);
        // The masks seen so far gather in all, so a bit shared by any two modifiers fails here.
        EXPECT_EQ(all & m, 0u);
        all |= m;
    }
}

}  // namespace
