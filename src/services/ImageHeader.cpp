/*
 * Recognises an image by its magic bytes and reads its sides from the header, without decoding
 * pixels. read() picks the format and hands the same bytes to that format's parser, which checks
 * the size before using the be/le readers. Sides pass through nonZero(), so a header that is cut
 * short, malformed or zero-sided still yields the format, with empty dimensions.
 * withinDecodeLimit() separately judges sides the caller supplies.
 */
#include "services/ImageHeader.h"

#include <cstring>

namespace ImageHeader {
namespace {

using Bytes = std::span<const uint8_t>;

bool startsWith(Bytes d, size_t at, std::string_view text) {
    return d.size() >= at + text.size() &&
           std::memcmp(d.data() + at, text.data(), text.size()) == 0;
}

// None of these readers checks bounds: the caller must have made sure that the last byte read lies
// inside `d`.
uint32_t be16(Bytes d, size_t at) {
    return uint32_t{d[at]} << 8 | d[at + 1];
}
uint32_t be32(Bytes d, size_t at) {
    return be16(d, at) << 16 | be16(d, at + 2);
}
uint32_t le16(Bytes d, size_t at) {
    return uint32_t{d[at + 1]} << 8 | d[at];
}
uint32_t le24(Bytes d, size_t at) {
    return uint32_t{d[at + 2]} << 16 | le16(d, at);
}
uint32_t le32(Bytes d, size_t at) {
    return le16(d, at + 2) << 16 | le16(d, at);
}

std::optional<Dimensions> nonZero(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return std::nullopt;
    return Dimensions{width, height};
}

// IHDR is the first chunk: length, "IHDR", width, height (big-endian).
std::optional<Dimensions> png(Bytes d) {
    if (d.size() < 24 || !startsWith(d, 12, "IHDR")) return std::nullopt;
    return nonZero(be32(d, 16), be32(d, 20));
}

// Segments up to the first start-of-frame, which holds height and width.
std::optional<Dimensions> jpeg(Bytes d) {
    size_t p = 2;
    while (p + 1 < d.size()) {
        if (d[p] != 0xff) return std::nullopt;
        while (p < d.size() && d[p] == 0xff) ++p;  // fill bytes
        if (p >= d.size()) return std::nullopt;
        const uint8_t marker = d[p];
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // no length
            ++p;
            continue;
        }
        if (marker == 0xd9 || marker == 0xda) return std::nullopt;  // no frame before the data
        if (p + 2 >= d.size()) return std::nullopt;
        // The length counts its own two bytes but not the marker, hence the minimum of 2 and the
        // step of 1 + length: with the marker at 3 and a length of 16, the next segment starts at
        // 20.
        const uint32_t length = be16(d, p + 1);
        if (length < 2) return std::nullopt;
        // 0xc4, 0xc8 and 0xcc lie inside the range but start no frame (0xc4 holds Huffman tables),
        // so they are skipped like other segments.
        const bool frame =
            marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            // After the marker come length (2 bytes), precision (1), height (2) and width (2), so
            // p + 7 is the last byte read.
            if (length < 7 || p + 7 >= d.size()) return std::nullopt;
            return nonZero(be16(d, p + 6), be16(d, p + 4));  // a zero height waits for DNL
        }
        p += 1 + length;
    }
    return std::nullopt;
}

// The logical screen; frames beyond it are left to the decoder's own check.
std::optional<Dimensions> gif(Bytes d) {
    if (d.size() < 10) return std::nullopt;
    return nonZero(le16(d, 6), le16(d, 8));
}

std::optional<Dimensions> bmp(Bytes d) {
    if (d.size() < 18) return std::nullopt;
    const uint32_t headerSize = le32(d, 14);
    if (headerSize == 12) {  // OS/2 core header: 16-bit sides
        if (d.size() < 22) return std::nullopt;
        return nonZero(le16(d, 18), le16(d, 20));
    }
    if (headerSize < 16 || d.size() < 26) return std::nullopt;
    const auto width = static_cast<int32_t>(le32(d, 18));
    const auto height = static_cast<int32_t>(le32(d, 22));  // negative: top-down rows
    // INT32_MIN has no positive counterpart, so negating it below would overflow; -1080 becomes
    // 1080.
    if (width <= 0 || height == INT32_MIN) return std::nullopt;
    return nonZero(static_cast<uint32_t>(width),
                   static_cast<uint32_t>(height < 0 ? -height : height));
}

// The first directory's ImageWidth (256) and ImageLength (257), SHORT or LONG.
std::optional<Dimensions> tiff(Bytes d) {
    if (d.size() < 8) return std::nullopt;
    const bool little = d[0] == 'I';
    auto u16 = [&](size_t at) { return little ? le16(d, at) : be16(d, at); };
    auto u32 = [&](size_t at) { return little ? le32(d, at) : be32(d, at); };
    // 64 bits keep the additions below from wrapping: an offset near 0xffffffff would otherwise
    // slip past the size checks.
    const uint64_t directory = u32(4);
    if (directory + 2 > d.size()) return std::nullopt;
    const uint32_t entries = u16(directory);
    uint32_t width = 0, height = 0;
    for (uint32_t k = 0; k < entries; ++k) {
        const uint64_t e = directory + 2 + uint64_t{k} * 12;
        if (e + 12 > d.size()) return std::nullopt;
        const uint32_t tag = u16(e), type = u16(e + 2);
        if (tag != 256 && tag != 257) continue;
        uint32_t value = 0;
        // A SHORT fills the first two bytes of the 4-byte value field in either byte order; read
        // as 32 bits, it would come out wrong in big-endian files.
        if (type == 3) {
            value = u16(e + 8);
        } else if (type == 4) {
            value = u32(e + 8);
        } else {
            return std::nullopt;
        }
        (tag == 256 ? width : height) = value;
    }
    return nonZero(width, height);
}

// RIFF "WEBP" with a lossy (VP8), lossless (VP8L) or extended (VP8X) first chunk.
std::optional<Dimensions> webp(Bytes d) {
    if (startsWith(d, 12, "VP8X") && d.size() >= 30)
        return nonZero(le24(d, 24) + 1, le24(d, 27) + 1);
    if (startsWith(d, 12, "VP8L") && d.size() >= 25 && d[20] == 0x2f) {
        // Two 14-bit fields, width lowest, each holding the side minus one: 1919 means 1920.
        const uint32_t bits = le32(d, 21);
        return nonZero((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    // The top two bits of each 16-bit field are a scaling hint, so the mask keeps the 14-bit side.
    if (startsWith(d, 12, "VP8 ") && d.size() >= 30 && d[23] == 0x9d && d[24] == 0x01 &&
        d[25] == 0x2a)
        return nonZero(le16(d, 26) & 0x3fff, le16(d, 28) & 0x3fff);
    return std::nullopt;
}

}  // namespace

std::optional<Info> read(std::span<const uint8_t> d) {
    if (startsWith(d, 0, "\x89PNG\r\n\x1a\n")) return Info{Format::png, png(d)};
    if (d.size() >= 3 && d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff)
        return Info{Format::jpeg, jpeg(d)};
    if (startsWith(d, 0, "GIF87a") || startsWith(d, 0, "GIF89a")) return Info{Format::gif, gif(d)};
    if (startsWith(d, 0, "BM")) return Info{Format::bmp, bmp(d)};
    // The explicit length is needed because the patterns contain a zero byte; without it the
    // second would shrink to "MM".
    if (startsWith(d, 0, std::string_view("II\x2a\x00", 4)) ||
        startsWith(d, 0, std::string_view("MM\x00\x2a", 4)))
        return Info{Format::tiff, tiff(d)};
    if (startsWith(d, 0, "RIFF") && startsWith(d, 8, "WEBP")) return Info{Format::webp, webp(d)};
    return std::nullopt;
}

std::string_view name(Format format) {
    switch (format) {
        case Format::png:
            return "png";
        case Format::jpeg:
            return "jpeg";
        case Format::gif:
            return "gif";
        case Format::bmp:
            return "bmp";
        case Format::tiff:
            return "tiff";
        case Format::webp:
            return "webp";
    }
    return "image";
}

bool withinDecodeLimit(uint64_t width, uint64_t height) {
    // Capping the sides first bounds the product at 2^30, so it cannot overflow. 16384x4096 is
    // exactly 256 MiB and passes; 16384x4097 does not.
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           width * height * 4 <= kMaxDecodedBytes;
}

}  // namespace ImageHeader
