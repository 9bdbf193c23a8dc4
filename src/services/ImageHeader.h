#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// An image's format and dimensions read from its first bytes, so a picture
// can be refused before a decoder allocates its pixels: a 16000x16000 PNG of
// zeros is 729 KB and decodes to 1 GB. Pure; reads only within `data`.
namespace ImageHeader {

enum class Format { png, jpeg, gif, bmp, tiff, webp };

struct Dimensions {
    uint32_t width = 0;
    uint32_t height = 0;
};

struct Info {
    Format format;
    // Nothing when the header is truncated, malformed or gives a zero side.
    std::optional<Dimensions> dimensions;
};

// Nothing when `data` starts with none of the formats' magic bytes.
std::optional<Info> read(std::span<const uint8_t> data);

std::string_view name(Format format);

// The largest picture we decode: each side at most 16384 and at most 256 MiB
// as 32-bit pixels (64 megapixels: an 8K screenshot is 33, a long page capture
// of 1440x40000 is 58).
inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxDecodedBytes = uint64_t{256} << 20;

bool withinDecodeLimit(uint64_t width, uint64_t height);

}  // namespace ImageHeader
