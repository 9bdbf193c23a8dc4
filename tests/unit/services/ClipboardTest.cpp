/*
 * Feeds tables of cases to the clipboard functions and compares both the returned value and the
 * exact log lines. Pushed payloads go straight into the accept functions, while requests read from
 * a fake pasteboard and deliver their result through a callback. A new StderrCapture is made for
 * each case before the call, so a line logged by one case cannot be counted for the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/FakePasteboard.h"
#include "services/Clipboard.h"
#include "support/StderrCapture.h"

namespace {

VQP::Bytes bytes(const std::string& s) {
    return VQP::Bytes(s.begin(), s.end());
}

TEST(ClipboardPush, TextChecksSizeAndEncoding) {
    struct Case {
        const char* label;
        VQP::Bytes payload;
        bool accepted;
        std::string line;
    };
    // The sizes sit on both sides of the limit: 0x100000 is 1048576 and passes, 0x100001 is
    // 1048577 and is dropped. In the encoding case C3 opens a two-byte sequence, but 28 is no
    // continuation byte. The last text has five characters but logs 6B, because the count is in
    // bytes.
    const Case cases[] = {
        {"empty", {}, false, "clipboardText oversized/empty 0B \u2014 drop"},
        {"above 1 MiB", VQP::Bytes(0x100001, 'a'), false,
         "clipboardText oversized/empty 1048577B \u2014 drop"},
        {"not UTF-8", {0xC3, 0x28}, false, "clipboardText not UTF-8 \u2014 drop"},
        {"exactly 1 MiB", VQP::Bytes(0x100000, 'a'), true, "CLIPBOARD_TEXT 1048576B"},
        {"UTF-8", bytes("h\xC3\xA9llo"), true, "CLIPBOARD_TEXT 6B"},
    };
    for (const auto& c : cases) {
        StderrCapture log;
        auto text = Clipboard::acceptText(c.payload);
        EXPECT_EQ(text.has_value(), c.accepted) << c.label;
        // EXPECT_EQ does not stop the test, so this guard also prevents reading an empty optional
        // when a case is wrongly refused.
        if (text) {
            EXPECT_EQ(*text, std::string(c.payload.begin(), c.payload.end()));
        }
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line}) << c.label;
    }
}

// A PNG signature and IHDR of `width` x `height`, padded with zeros to `size`.
VQP::Bytes pngOf(uint32_t width, uint32_t height, size_t size = 33) {
    // These 16 bytes are the 8-byte signature, the big-endian chunk length 13 and the chunk type.
    // The default size of 33 adds the 13 header bytes and a 4-byte checksum, which stays zero.
    VQP::Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (uint32_t v : {width, height}) {
        // PNG stores its dimensions with the high byte first, so 8192 becomes 00 00 20 00.
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
    }
    // Resizing can also shorten: at size 20 the width survives and the height is cut off, which
    // gives an unreadable header.
    b.resize(size, 0);
    return b;
}

TEST(ClipboardPush, ImageChecksSizeFormatAndDimensions) {
    struct Case {
        VQP::Bytes payload;
        bool accepted;
        std::string line;
    };
    // At four bytes a pixel, 8192x8192 is exactly 268435456 bytes and passes. 16000x16000 stays
    // under 16384 a side but needs 1024000000 bytes, while 20000x1 is small in bytes and fails on
    // its side alone.
    const Case cases[] = {
        {{}, false, "clipboardImage oversized/empty 0B \u2014 drop"},
        {pngOf(10, 10, 0x800001), false, "clipboardImage oversized/empty 8388609B \u2014 drop"},
        {pngOf(10, 10, 0x800000), true, "CLIPBOARD_IMAGE 8388608B"},
        {pngOf(8192, 8192), true, "CLIPBOARD_IMAGE 33B"},
        {pngOf(16000, 16000), false,
         "clipboardImage png 16000x16000 over the decode limit (16384 a side, 268435456B of "
         "pixels) \u2014 drop"},
        {pngOf(20000, 1), false,
         "clipboardImage png 20000x1 over the decode limit (16384 a side, 268435456B of "
         "pixels) \u2014 drop"},
        // The decoder refuses what it cannot read, and checks the size of what
        // the header reader does not know once its loader has read it.
        {pngOf(10, 10, 20), true, "CLIPBOARD_IMAGE 20B"},
        {VQP::Bytes(64, 1), true, "CLIPBOARD_IMAGE 64B"},
        {bytes("<svg width='99999' height='99999'/>"), true, "CLIPBOARD_IMAGE 35B"},
    };
    for (const auto& c : cases) {
        StderrCapture log;
        EXPECT_EQ(Clipboard::acceptImage(c.payload), c.accepted) << c.line;
        EXPECT_EQ(log.messages(), std::vector<std::string>{c.line});
    }
}

TEST(ClipboardRequest, AnswersTextElsePngElseTiff) {
    const VQP::Bytes png = {0x89, 'P', 'N', 'G', 1, 2};
    const VQP::Bytes tiff = {'I', 'I', 0x2A, 0, 9};
    struct Case {
        const char* label;
        std::optional<std::string> text;
        std::optional<VQP::Bytes> png, tiff;
        std::optional<VQP::Bytes> answer;
        std::vector<std::string> lines;
        bool silentOwner = false;  // the owner never answers the first read
    };
    // An answer is one tag byte followed by the raw data: 01 for text, 02 for an image. PNG and
    // TIFF share the tag, so only the data tells them apart.
    VQP::Bytes textAnswer = {0x01, 'h', 'i'};
    VQP::Bytes pngAnswer = {0x02};
    pngAnswer.insert(pngAnswer.end(), png.begin(), png.end());
    VQP::Bytes tiffAnswer = {0x02};
    tiffAnswer.insert(tiffAnswer.end(), tiff.begin(), tiff.end());
    const std::string big(2 * 1024 * 1024, 't');
    // An empty string counts as no text and falls through to the image, but text that is too large
    // ends the request without an answer even though a PNG is there.
    const Case cases[] = {
        {"text and image", "hi", png, tiff, textAnswer, {}},
        {"empty string and PNG", "", png, std::nullopt, pngAnswer, {}},
        {"only TIFF", std::nullopt, std::nullopt, tiff, tiffAnswer, {}},
        {"PNG before TIFF", std::nullopt, png, tiff, pngAnswer, {}},
        {"2 MiB text, image too",
         big,
         png,
         std::nullopt,
         std::nullopt,
         {"clipboardRequest text too large 2097152B"}},
        {"nothing",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {"clipboardRequest empty/unsupported"}},
        {"empty image data",
         std::nullopt,
         VQP::Bytes{},
         std::nullopt,
         std::nullopt,
         {"clipboardRequest empty/unsupported"}},
        {"image above 8 MiB",
         std::nullopt,
         VQP::Bytes(0x800001, 1),
         std::nullopt,
         std::nullopt,
         {"clipboardRequest empty/unsupported"}},
        // The pasteboard logs the silence; nothing more is asked of that owner.
        {"silent owner", "hi", png, tiff, std::nullopt, {}, true},
    };
    for (const auto& c : cases) {
        FakePasteboard board;
        board.text = c.text;
        board.png = c.png;
        board.tiff = c.tiff;
        board.holdReads = c.silentOwner;
        StderrCapture log;
        // Collecting the answers in a list catches a callback that does not run or runs twice, as
        // well as a wrong value.
        std::vector<std::optional<VQP::Bytes>> answers;
        Clipboard::answerRequest(board, [&](std::optional<VQP::Bytes> a) { answers.push_back(a); });
        if (c.silentOwner) board.finishHeld(false);
        EXPECT_EQ(answers, std::vector<std::optional<VQP::Bytes>>{c.answer}) << c.label;
        EXPECT_TRUE(board.held.empty()) << c.label;
        std::vector<std::string> lines = log.messages();
        EXPECT_EQ(lines, c.lines) << c.label;
    }
}

}  // namespace
