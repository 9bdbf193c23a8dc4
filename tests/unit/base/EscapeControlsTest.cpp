/*
 * Checks that escapeControls makes text fit for one log line: control characters and malformed
 * UTF-8 become visible escapes, and other well-formed text passes unchanged except for doubled
 * backslashes. A table pins the exact spelling of each escape, then an exhaustive run over short
 * strings checks that no control survives and that no two inputs share an output.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/EscapeControls.h"

namespace {

TEST(LogEscapeControls, EscapesEachControlClass) {
    struct Case {
        const char* label;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "photo 1.jpg", "photo 1.jpg"},
        {"empty", "", ""},
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"tab", "a\tb", "a\\tb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"escape", "\x1b[31m", "\\x1b[31m"},
        {"bell", "\x07", "\\x07"},
        {"last C0", "\x1f", "\\x1f"},
        {"DEL", "\x7f", "\\x7f"},
        {"C1 first: U+0080", "\xC2\x80", "\\u0080"},
        {"C1 next line: U+0085", "a\xC2\x85.", "a\\u0085."},
        {"C1 CSI: U+009B", "\xC2\x9B[31m", "\\u009b[31m"},
        {"C1 last: U+009F", "\xC2\x9F", "\\u009f"},
        {"backslash doubled", "a\\b", "a\\\\b"},
        {"a written \\n is not a line feed", "\\n", "\\\\n"},
        {"forged line", "evil\nFILE_TRANSFER saved x\x1b[31m\x07.txt",
         "evil\\nFILE_TRANSFER saved x\\x1b[31m\\x07.txt"},
        // Well-formed text above the controls stays as it is.
        {"U+00A0 just above C1", "\xC2\xA0", "\xC2\xA0"},
        {"two-byte", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        // Bytes outside well-formed UTF-8 (an 8-bit CSI among them) show as bytes.
        {"lone continuation byte", "\x9B[31m", "\\x9b[31m"},
        {"bad continuation", "\xC3(", "\\xc3("},
        {"truncated at the end", "a\xE2\x82", "a\\xe2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"overlong three-byte", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"lead byte F5", "\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.label;
}

bool holdsControl(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for controls below
        // 0x20 without this cast.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // C1 controls are C2 80 to C2 9F in UTF-8. With no lower bound, a raw C2 before an ASCII
        // byte is reported too.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

TEST(LogEscapeControls, NoControlLeftAndEveryEscapeReadsBackOneWay) {
    // Every string of one or two bytes: none keeps a control, and no two give
    // the same escaped text.
    std::set<std::string> outputs;
    size_t inputs = 0;
    for (int first = 0; first < 256; ++first) {
        // -1 stands for no second byte, so the loops feed 256 + 65536 = 65792 strings.
        for (int second = -1; second < 256; ++second) {
            std::string in(1, static_cast<char>(first));
            if (second >= 0) in += static_cast<char>(second);
            const std::string out = escapeControls(in);
            EXPECT_FALSE(holdsControl(out)) << first << " " << second;
            outputs.insert(out);
            ++inputs;
        }
    }
    // The set drops duplicates, so equal counts mean distinct outputs. Without doubled
    // backslashes, a line feed and a written \n would collide here.
    EXPECT_EQ(outputs.size(), inputs);
}

}  // namespace
