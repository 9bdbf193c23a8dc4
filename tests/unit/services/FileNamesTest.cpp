/*
 * Checks the file name rules on plain strings, without touching the disk. Sanitising turns a
 * received name into one folder entry, and the candidate functions then number it when that entry
 * is taken. Two limits apply: sanitising caps the count of user-visible characters at 180, while
 * numbering keeps the result within a byte limit. A separate table covers UTF-8 validation.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "services/FileNames.h"

namespace {

// The count is in pieces, not bytes: 100 pieces of a two-byte letter make 200 bytes.
std::string repeat(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct NameCase {
    const char* label;
    // A std::string rather than a C string, so that a case can carry a NUL byte by giving its
    // length.
    std::string in;
    std::string out;
};

TEST(SanitizeFilename, MakesOneSafeFolderEntry) {
    // The part after the last separator is kept, so the "1/" in the third case disappears and the
    // other nine characters become underscores. Trailing slashes are dropped first, and a name
    // made of slashes alone gives one underscore. The cap counts characters: 200 letters are cut
    // to 180, but 100 two-byte letters stay whole although they take 200 bytes.
    const NameCase cases[] = {
        {"path climbing", "../../notes.txt", "notes.txt"},
        {"replaced characters", "a:b?c.txt", "a_b_c.txt"},
        {"all ten replaced", "1/2:3\\4?5%6*7|8\"9<0>", "2_3_4_5_6_7_8_9_0_"},
        {"only a slash", "/", "_"},
        {"only slashes", "///", "_"},
        {"trailing slashes", "dir/name.txt//", "name.txt"},
        {"three spaces", "   ", "Brivane-file"},
        {"line breaks and tabs trimmed", "\n\t photo.jpg \r\n", "photo.jpg"},
        {"no-break space trimmed", "\xC2\xA0x.txt\xE3\x80\x80", "x.txt"},
        {"inner spaces kept", "my photo.jpg", "my photo.jpg"},
        {"NUL cannot be in a file name", std::string("a\0b.txt", 7), "a_b.txt"},
        {"backslash is no separator", "..\\..\\a.txt", ".._.._a.txt"},
        {"200 ASCII characters", repeat("a", 200), repeat("a", 180)},
        {"100 two-byte characters", repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 100)},
        // e + combining acute + combining grave is one character: 180 of them are 540 code points.
        {"combining sequences", repeat("e\xCC\x81\xCC\x80", 60), repeat("e\xCC\x81\xCC\x80", 60)},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::sanitizeFilename(c.in), c.out) << c.label;
}

TEST(SanitizeFilename, ControlCharactersBecomeUnderscores) {
    // Trimming comes before replacement, so a line break at an end vanishes while one inside
    // becomes an underscore. The bell is not white space and is replaced even at the end. A C1
    // control takes two bytes in UTF-8 but gives a single underscore. The hyphen after \x07 is
    // needed because \x07b would be read as one hex escape.
    const NameCase cases[] = {
        {"line feed", "a\nb.txt", "a_b.txt"},
        {"carriage return", "a\rb.txt", "a_b.txt"},
        {"tab", "a\tb.txt", "a_b.txt"},
        {"escape sequence", "\x1b[31mred.txt", "_[31mred.txt"},
        {"bell at the end", "ring\x07", "ring_"},
        {"first and last C0", "\x01x\x1f", "_x_"},
        {"DEL", "a\x7f.txt", "a_.txt"},
        {"C1 first: U+0080", "\xC2\x80.txt", "_.txt"},
        {"C1 next line: U+0085", "a\xC2\x85.txt", "a_.txt"},
        {"C1 CSI: U+009B", "a\xC2\x9B[31m.txt", "a_[31m.txt"},
        {"C1 last: U+009F", "a\xC2\x9F.txt", "a_.txt"},
        {"one underscore a control", "a\n\r\x1b\x07-b", "a____-b"},
        {"forged log line", "evil\nFILE_TRANSFER saved x\x1b[31m\x07.txt",
         "evil_FILE_TRANSFER saved x_[31m_.txt"},
        {"line breaks at the ends still trimmed", "\r\nx.txt\xC2\x85", "x.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::sanitizeFilename(c.in), c.out) << c.label;
}

TEST(SanitizeFilename, DotNamesBecomeTheFallback) {
    // The dot check has to follow the path cut and the trimming: "a/.." and " .. " become ".."
    // only after those steps.
    const NameCase cases[] = {
        {"dot", ".", "Brivane-file"},
        {"dot dot", "..", "Brivane-file"},
        {"dot dot after a path", "a/..", "Brivane-file"},
        {"dot with a trailing slash", "./", "Brivane-file"},
        {"dot dot in spaces", " .. ", "Brivane-file"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::sanitizeFilename(c.in), c.out) << c.label;
}

TEST(SanitizeFilename, KeepsNamesWithoutControls) {
    // Neighbours of the control ranges and other dot names stay as they are.
    const char* names[] = {
        "photo.jpg",
        "...",
        ".profile",
        "..hidden",
        "a.",
        "space and ~!@#$^&()[]{}=+',;.txt",
        "nbsp\xC2\xA0\xC2\xA1.txt",  // U+00A0 U+00A1: just above C1
        "\xC3\xA9t\xC3\xA9.txt",
        "\xE2\x80\x8Bzero width",  // U+200B is no control
    };
    for (const char* name : names) EXPECT_EQ(FileNames::sanitizeFilename(name), name) << name;
}

TEST(SanitizeFilename, CutsAtAGraphemeBoundary) {
    // Family emoji (ZWJ sequences) and combining sequences are one character
    // each: the cut keeps whole ones, within the 255 bytes a name can have.
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string accented = "a\xCC\x8A\xCC\xA3";  // a + ring above + dot below
    std::string longer = repeat("x", 176);
    // Six more characters after 176 give 182, so the last family and the last accented letter go.
    // A cut by code points would stop inside the first family sequence's neighbours instead.
    longer += family + accented + family + accented + family + accented;  // 182 characters
    // The string is 176 + 3 * (18 + 5) = 245 bytes, so the shortening below can come only from the
    // character cap.
    ASSERT_LE(longer.size(), 255u);
    EXPECT_EQ(FileNames::sanitizeFilename(longer),
              repeat("x", 176) + family + accented + family + accented);

    // A flag is two regional indicators: never split into halves.
    const std::string flag = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5";
    // This is 181 characters, one too many. Counted by code points, position 180 would fall
    // between the two halves of the first flag.
    std::string flags = repeat("y", 179) + flag + flag;
    EXPECT_EQ(FileNames::sanitizeFilename(flags), repeat("y", 179) + flag);
}

TEST(FileNamesUtf8, RefusesMalformedSequences) {
    struct Case {
        const char* label;
        std::string bytes;
        bool valid;
    };
    // The last three cases have well-formed lead and continuation bytes, so they need range
    // checks: C0 AF is a slash in two bytes, ED A0 80 is U+D800 and F4 90 80 80 is U+110000.
    const Case cases[] = {
        {"ASCII", "notes.txt", true},
        {"empty", "", true},
        {"two-byte", "\xC3\xA9", true},
        {"emoji", "\xF0\x9F\x98\x80", true},
        {"bad continuation", "\xC3\x28", false},
        {"lone continuation", "\x80", false},
        {"truncated", "\xE2\x82", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNames::isValidUtf8(c.bytes), c.valid) << c.label;
}

TEST(FileNamesCandidates, NumberBeforeTheExtension) {
    struct Case {
        std::string name;
        uint64_t index;
        std::string out;
    };
    // Index 0 means the name itself. The number goes before the last dot, unless that dot is the
    // first or last character, as in ".profile 1" and "name. 3".
    const Case cases[] = {
        {"photo.jpg", 0, "photo.jpg"},
        {"photo.jpg", 1, "photo 1.jpg"},
        {"photo.jpg", 2, "photo 2.jpg"},
        {"README", 1, "README 1"},
        {"archive.tar.gz", 1, "archive.tar 1.gz"},
        {".profile", 1, ".profile 1"},
        {"name.", 3, "name. 3"},
        {"Brivane-file", 12, "Brivane-file 12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileNames::candidateName(c.name, c.index), c.out) << c.name << " " << c.index;
}

TEST(FileNamesCandidates, NumberedNamesStayWithinTheEntryLimit) {
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        const char* label;
        std::string name;
        uint64_t index;
        std::string out;
    };
    // The number and the extension are kept and the base gives way. 250 + 4 bytes plus " 1" make
    // 256, so one letter goes. With " 12" the two-byte case reaches 257 and loses one whole
    // letter, ending at 255. Fourteen families and "xxx" fill 255 bytes, so adding " 3" costs a
    // full 18-byte family.
    const Case cases[] = {
        {"fits as is", repeat("a", 240) + ".txt", 1, repeat("a", 240) + " 1.txt"},
        {"ASCII base cut", repeat("a", 250) + ".txt", 1, repeat("a", 249) + " 1.txt"},
        {"two-byte base cut whole", repeat("\xC3\xA9", 125) + ".txt", 12,
         repeat("\xC3\xA9", 124) + " 12.txt"},
        {"emoji never split", "xxx" + repeat(family, 14), 3, "xxx" + repeat(family, 13) + " 3"},
    };
    for (const auto& c : cases) {
        const std::string out = FileNames::candidateName(c.name, c.index);
        EXPECT_EQ(out, c.out) << c.label;
        EXPECT_LE(out.size(), FileNames::kMaxNameBytes) << c.label;
    }
}

TEST(FileNamesCandidates, UniqueURLSkipsTakenNames) {
    std::set<std::string> taken = {"/d/photo.jpg", "/d/photo 1.jpg"};
    // The predicate receives the full path, not the bare name, so the set holds paths with the
    // folder.
    auto isTaken = [&](const std::string& p) { return taken.count(p) > 0; };
    EXPECT_EQ(FileNames::uniqueURL("/d", "photo.jpg", isTaken), "/d/photo 2.jpg");
    EXPECT_EQ(FileNames::uniqueURL("/d", "other.jpg", isTaken), "/d/other.jpg");
}

}  // namespace
