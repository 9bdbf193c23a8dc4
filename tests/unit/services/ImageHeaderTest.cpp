/*
 * Checks how image headers are recognised and measured, using small files assembled in memory. The
 * builders append bytes in each format's order, roughly as far as a header reader needs, and the
 * case table feeds them to ImageHeader::read, some cut short or damaged. The answer has two
 * layers: no result for an unknown signature, and a format without dimensions when the signature
 * is known but the size cannot be read. The second test covers the separate limit on what may be
 * decoded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/ImageHeader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ImageHeader::Format;

void be32(Bytes& b, uint32_t v) {
    // The counter must be signed, because the loop ends when it drops below zero. The cast keeps
    // the low eight bits of each shift, so 16000 is written as 00 00 3E 80.
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}
void le16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xffff);
    le16(b, v >> 16);
}
void text(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}
// The left operand is a copy, so joining leaves the caller's vector unchanged. A case uses this to
// put a damaged tail on a cut file.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void pngChunk(Bytes& b, const std::string& type, const Bytes& data) {
    // The length counts the data alone, without the four type letters or the CRC. For IHDR it is 4
    // + 4 + 5 = 13.
    be32(b, static_cast<uint32_t>(data.size()));
    Bytes typed(type.begin(), type.end());
    typed.insert(typed.end(), data.begin(), data.end());
    b.insert(b.end(), typed.begin(), typed.end());
    be32(b, 0);  // the CRC: no header reader looks at it
}

// A PNG's signature and IHDR (8-bit grey), as far as the header reader looks.
Bytes png(uint32_t width, uint32_t height) {
    Bytes b{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    be32(ihdr, width);
    be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    pngChunk(b, "IHDR", ihdr);
    return b;
}

// One builder serves both byte orders. After the 8-byte header and the 2-byte count, the 12-byte
// entries start at offsets 10, 22 and 34. A cut at 30 bytes therefore keeps the width entry's tag,
// type and count but loses its value.
Bytes tiff(bool little, uint16_t widthType, uint32_t width, uint16_t heightType, uint32_t height) {
    Bytes b;
    auto u16 = [&](uint32_t v) {
        if (little) {
            le16(b, v);
        } else {
            b.push_back(static_cast<uint8_t>(v >> 8));
            b.push_back(static_cast<uint8_t>(v));
        }
    };
    auto u32 = [&](uint32_t v) { little ? le32(b, v) : be32(b, v); };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
        u16(tag);
        u16(type);
        u32(1);
        if (type == 3) {  // a SHORT sits in the first two bytes of the value
            // The value is left-aligned in either byte order. Big-endian 300 is stored as 01 2C 00
            // 00, which would give 19660800 if it were read as a LONG.
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    text(b, little ? "II" : "MM");
    u16(42);
    u32(8);
    // This count must match the number of entry() calls below.
    u16(3);
    entry(254, 4, 0);  // NewSubfileType first: the reader must look past it
    entry(256, widthType, width);
    entry(257, heightType, height);
    u32(0);
    return b;
}

// The APP0 length of 16 includes its own two bytes, which leaves 14 for the four letters and ten
// zeros. If that sum is off, a reader that skips by length misses the frame marker. A height of 0
// means the real one follows later in a DNL segment, so that case expects no dimensions.
Bytes jpeg(uint32_t width, uint32_t height) {
    Bytes b{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10};  // SOI, APP0 of 16 bytes
    text(b, "JFIF");
    b.resize(b.size() + 10, 0);
    b.insert(b.end(), {0xff, 0xff, 0xc2, 0x00, 0x11, 0x08});  // a fill byte, progressive SOF
    // A JPEG frame stores the height before the width.
    b.insert(b.end(), {static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                       static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width)});
    b.resize(b.size() + 10, 0);
    return b;
}

// Sides are 16 bits wide, so 65535 is the largest a GIF can state. A cut at 9 bytes keeps the
// width and only half of the height.
Bytes gif(uint32_t width, uint32_t height) {
    Bytes b;
    text(b, "GIF89a");
    le16(b, width);
    le16(b, height);
    b.insert(b.end(), {0, 0, 0});
    return b;
}

Bytes bmp(uint32_t headerSize, int32_t width, int32_t height) {
    Bytes b;
    text(b, "BM");
    b.resize(14, 0);
    le32(b, headerSize);
    // The size of this header decides the field width: 12 means 16-bit sides, other sizes mean
    // signed 32-bit ones. A negative height marks rows stored top-down, so -50 must be read as 50,
    // while a negative width counts as unreadable.
    if (headerSize == 12) {
        le16(b, static_cast<uint32_t>(width));
        le16(b, static_cast<uint32_t>(height));
    } else {
        le32(b, static_cast<uint32_t>(width));
        le32(b, static_cast<uint32_t>(height));
    }
    b.resize(b.size() + 16, 0);
    return b;
}

Bytes webpVp8x(uint32_t width, uint32_t height) {
    Bytes b;
    text(b, "RIFF");
    le32(b, 30);
    text(b, "WEBPVP8X");
    le32(b, 10);
    le32(b, 0);
    // Each side is stored less one in 24 bits, low byte first: 20000 becomes 19999, written 1F 4E
    // 00.
    for (uint32_t v : {width - 1, height - 1}) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        b.push_back(static_cast<uint8_t>(v >> 16));
    }
    return b;
}

Bytes webpVp8l(uint32_t width, uint32_t height) {
    Bytes b;
    text(b, "RIFF");
    le32(b, 30);
    text(b, "WEBPVP8L");
    le32(b, 5);
    b.push_back(0x2f);
    // Both sides are stored less one in 14 bits, the width lowest. The shift binds tighter than
    // the OR. The largest size, 16384 by 16384, fills both fields and gives 0x0FFFFFFF.
    le32(b, (width - 1) | (height - 1) << 14);
    return b;
}

Bytes truncated(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

TEST(ImageHeader, ReadsTheDimensionsOfEveryAcceptedFormat) {
    struct Case {
        const char* label;
        Bytes data;
        Format format;
        uint32_t width, height;  // 0: unreadable
    };
    const Case cases[] = {
        {"PNG", png(16000, 16000), Format::png, 16000, 16000},
        {"PNG of 2^31-1 rows", png(1, 0x7fffffff), Format::png, 1, 0x7fffffff},
        {"PNG cut in IHDR", truncated(png(5, 5), 20), Format::png, 0, 0},
        {"PNG without IHDR first", truncated(png(5, 5), 12) + Bytes(12, 0), Format::png, 0, 0},
        {"PNG of zero width", png(0, 7), Format::png, 0, 0},
        {"TIFF little-endian, SHORT", tiff(true, 3, 640, 3, 480), Format::tiff, 640, 480},
        {"TIFF big-endian, LONG", tiff(false, 4, 70000, 4, 3), Format::tiff, 70000, 3},
        {"TIFF big-endian, SHORT and LONG", tiff(false, 3, 300, 4, 200), Format::tiff, 300, 200},
        {"TIFF with a RATIONAL width", tiff(true, 5, 640, 3, 480), Format::tiff, 0, 0},
        {"TIFF cut in its directory", truncated(tiff(true, 3, 1, 3, 1), 30), Format::tiff, 0, 0},
        {"TIFF pointing past its end", Bytes{'M', 'M', 0, 42, 0xff, 0xff, 0xff, 0xf0}, Format::tiff,
         0, 0},
        {"JPEG after APP0 and fill", jpeg(8000, 6000), Format::jpeg, 8000, 6000},
        {"JPEG waiting for DNL", jpeg(100, 0), Format::jpeg, 0, 0},
        {"JPEG without a frame", Bytes{0xff, 0xd8, 0xff, 0xda, 0, 2}, Format::jpeg, 0, 0},
        {"JPEG with a segment past its end", truncated(jpeg(1, 1), 20), Format::jpeg, 0, 0},
        {"GIF", gif(65535, 2), Format::gif, 65535, 2},
        {"GIF cut", truncated(gif(1, 1), 9), Format::gif, 0, 0},
        {"BMP", bmp(40, 1920, 1080), Format::bmp, 1920, 1080},
        {"BMP top-down", bmp(124, 100, -50), Format::bmp, 100, 50},
        {"BMP OS/2", bmp(12, 300, 200), Format::bmp, 300, 200},
        {"BMP negative width", bmp(40, -5, 5), Format::bmp, 0, 0},
        {"WebP extended", webpVp8x(20000, 10), Format::webp, 20000, 10},
        {"WebP lossless", webpVp8l(16384, 16384), Format::webp, 16384, 16384},
    };
    for (const auto& c : cases) {
        auto info = ImageHeader::read(c.data);
        ASSERT_TRUE(info) << c.label;
        EXPECT_EQ(info->format, c.format) << c.label;
        // An unreadable size must still report the format checked above. Skipping the rest
        // matters, since the next assertion requires dimensions and would end the whole test.
        if (c.width == 0) {
            EXPECT_FALSE(info->dimensions) << c.label;
            continue;
        }
        ASSERT_TRUE(info->dimensions) << c.label;
        EXPECT_EQ(info->dimensions->width, c.width) << c.label;
        EXPECT_EQ(info->dimensions->height, c.height) << c.label;
    }
    // The last entry opens like a little-endian TIFF, but its number is 0x012A, or 298, instead of
    // 42, so both bytes of it have to be compared.
    for (const Bytes& other : {Bytes{}, Bytes{0x89, 'P', 'N'}, Bytes(64, 1),
                               Bytes{'<', 's', 'v', 'g'}, Bytes{'I', 'I', 0x2a, 0x01}}) {
        EXPECT_FALSE(ImageHeader::read(other)) << other.size();
    }
}

// Two bounds act together, one on the bytes of the decoded picture and one on the length of a
// side. At four bytes a pixel, 8192 by 8192 is 268435456 bytes, and that exact value still passes.
TEST(ImageHeader, TheDecodeLimitAllowsLargeScreenshotsAndRefusesBombs) {
    EXPECT_TRUE(ImageHeader::withinDecodeLimit(7680, 4320));   // 8K
    EXPECT_TRUE(ImageHeader::withinDecodeLimit(1440, 16384));  // a long page capture
    EXPECT_TRUE(ImageHeader::withinDecodeLimit(8192, 8192));   // exactly 256 MiB
    EXPECT_FALSE(ImageHeader::withinDecodeLimit(8192, 8193));
    // Few pixels, but one more than the longest side accepted above.
    EXPECT_FALSE(ImageHeader::withinDecodeLimit(16385, 1));
    // Both sides are short enough here, yet the picture would need 1024000000 bytes.
    EXPECT_FALSE(ImageHeader::withinDecodeLimit(16000, 16000));
    EXPECT_FALSE(ImageHeader::withinDecodeLimit(0, 100));
    // No overflow on the largest sides a header can give.
    EXPECT_FALSE(ImageHeader::withinDecodeLimit(0xffffffff, 0xffffffff));
}

}  // namespace
