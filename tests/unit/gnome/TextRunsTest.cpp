#include <gtest/gtest.h>

#include "keys/Utf8.h"
#include "platform/gnome/TextRuns.h"

namespace {

using gnome::TextRun;

// A layout with ASCII only, as the default US one types at its first two levels.
bool ascii(char32_t c) {
    return c >= 0x20 && c < 0x7F;
}

TEST(TextRuns, KeysAndPastesKeepTheOrderAndPasteConsecutiveCharactersAtOnce) {
    struct Case {
        std::u32string text;
        std::vector<TextRun> runs;
    };
    const Case cases[] = {
        {U"h\u00e9llo \ud55c\uae00 \U0001F44D",
         {{false, U"h"},
          {true, U"\u00e9"},
          {false, U"llo "},
          {true, U"\ud55c\uae00"},
          {false, U" "},
          {true, U"\U0001F44D"}}},
        {U"abc", {{false, U"abc"}}},
        {U"\u00e9\u00fc", {{true, U"\u00e9\u00fc"}}},
        // Other control characters are no text; a paste run goes on across them.
        {U"\u00e9\x01\u00fc\x7f", {{true, U"\u00e9\u00fc"}}},
        {U"a\x1b\tb", {{false, U"a"}, {true, U"\t"}, {false, U"b"}}},
        {U"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gnome::splitTextRuns(c.text, ascii), c.runs) << Utf8::encode(c.text);
    }
}

}  // namespace
