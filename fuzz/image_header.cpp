// Bytes a client pushes as a clipboard image, read for their format and size
// before any decoder sees them: every read stays within the bytes, and a size
// the reader reports is what the bytes say (never zero).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "services/ImageHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so ASan sees any read past the end.
    const std::vector<uint8_t> bytes(data, data + size);
    const auto info = ImageHeader::read(bytes);
    if (info && info->dimensions) {
        const auto [width, height] = *info->dimensions;
        if (width == 0 || height == 0) {
            std::printf("image_header: a zero side reported as readable\n");
            std::abort();
        }
        (void)ImageHeader::withinDecodeLimit(width, height);
        (void)ImageHeader::name(info->format);
    }
    return 0;
}
