/*
 * Checks what the clipboard helpers offer for a push and what they accept from a read. The push
 * tests hand in text or a decoded picture and inspect the resulting map from type name to bytes.
 * The read test feeds raw bytes to the filters and expects either the same bytes back or no value.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/ClipboardContent.h"

namespace {

using ImageType = Pasteboard::ImageType;

// A 2x1 RGB picture: one red pixel, one blue.
const unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
    0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00,
    0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78,
    0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff, 0xe2, 0x23,
    0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(ClipboardContent, PushedTextIsServedWithItsExactBytesUnderEveryTextType) {
    // The explicit length keeps the embedded NUL: 1 + 2 + 3 bytes for "héllo", 1 for the NUL and 3
    // for the Hangul syllable make 10. Without it the string would end after 6 bytes.
    const std::string text("h\xC3\xA9llo\0\xED\x95\x9C", 10);
    const auto content = common::textContent(text);
    ASSERT_EQ(content.size(), std::size(common::kTextTypes));
    for (const char* type : common::kTextTypes) {
        ASSERT_TRUE(content.count(type)) << type;
        EXPECT_EQ(*content.at(type), text) << type;
    }
}

TEST(ClipboardContent, APushedImageIsServedAsAPngThatReadsBack) {
    auto image = common::decodePixbufImage(VQP::ByteView(kPng, sizeof kPng));
    ASSERT_TRUE(image);
    auto content = common::pngContent(static_cast<const common::PixbufImage&>(*image));
    ASSERT_TRUE(content);
    ASSERT_EQ(content->size(), 1u);
    const std::string& png = *content->at("image/png");
    EXPECT_TRUE(common::imageOfRead(png, ImageType::png));
    const auto* bytes = reinterpret_cast<const unsigned char*>(png.data());
    // Decoding again proves more than imageOfRead, which also accepts the undecodable TIFF stubs
    // in the next test.
    EXPECT_TRUE(common::decodePixbufImage(VQP::ByteView(bytes, png.size())));
}

TEST(ClipboardContent, ReadsKeepOnlyUtf8TextAndImagesOfTheAskedType) {
    const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
    struct Case {
        const char* name;
        std::string bytes;
        ImageType type;
        bool image;
    };
    // The TIFF entries are a four-byte mark plus filler, so the leading bytes decide and not a
    // full decode. Their length of 8 is given because the mark holds a NUL. The cut PNG has 7 of
    // the 8 signature bytes.
    const std::vector<Case> images = {
        {"a PNG read as PNG", png, ImageType::png, true},
        {"a PNG read as TIFF", png, ImageType::tiff, false},
        {"a little-endian TIFF", std::string("II\x2a\0rest", 8), ImageType::tiff, true},
        {"a big-endian TIFF", std::string("MM\0\x2arest", 8), ImageType::tiff, true},
        {"a TIFF read as PNG", std::string("II\x2a\0rest", 8), ImageType::png, false},
        {"a cut PNG signature", png.substr(0, 7), ImageType::png, false},
        {"nothing", "", ImageType::png, false},
        {"text", "hello", ImageType::tiff, false},
    };
    for (const Case& c : images) {
        auto read = common::imageOfRead(c.bytes, c.type);
        EXPECT_EQ(read.has_value(), c.image) << c.name;
        if (read) {
            EXPECT_EQ(std::string(read->begin(), read->end()), c.bytes) << c.name;
        }
    }
    EXPECT_EQ(common::textOfRead("h\xC3\xA9llo"), std::optional<std::string>("h\xC3\xA9llo"));
    EXPECT_EQ(common::textOfRead("caf\xE9"), std::nullopt);   // Latin-1, not UTF-8
    EXPECT_EQ(common::textOfRead("\xED\x95"), std::nullopt);  // a cut sequence
}

}  // namespace
