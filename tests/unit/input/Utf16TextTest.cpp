/*
 * Decodes pairs of UTF-16 runs, one after the other, into UTF-32 and compares the joined text.
 */
#include <gtest/gtest.h>

#include "input/Utf16Text.h"

namespace {

TEST(Utf16Text, SurrogatePairsSplitAcrossRunsJoinAndUnpairedOnesAreDropped) {
    struct Case {
        std::u16string first, second;
        std::u32string text;
    };
    const Case cases[] = {
        {u"a\xD83D",
         u"\xDC4D"
         u"b",
         U"a\U0001F44Db"},
        {u"\xDC4D"
         u"a",
         u"\xD83D", U"a"},
        {u"\xD83D"
         u"a",
         u"", U"a"},
    };
    for (const auto& c : cases) {
        // Both calls need the same buffer: it links a high surrogate ending one run to the low one
        // opening the next.
        std::u16string pending;
        std::u32string text = InputHandler::decodeUtf16(pending, c.first);
        text += InputHandler::decodeUtf16(pending, c.second);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
