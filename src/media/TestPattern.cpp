/*
 * Paints one numbered frame of a moving picture, computed from the frame number and size alone, so
 * equal inputs give equal pixels. The two planes are drawn independently of each other, and writes
 * stay within the picture's width, leaving any stride padding as it was.
 */
#include "media/TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace TestPattern {

namespace {

constexpr int64_t kCellWidth = 32;
constexpr int64_t kCellHeight = 60;
constexpr int64_t kScrollPerFrame = 4;
constexpr uint64_t kChromaPeriod = 360;

uint8_t chromaValue(double wave) {
    // A wave of 1 gives 188 and -1 gives 68; truncation is towards zero, so 0.99 gives 187.
    int value = 128 + static_cast<int>(std::trunc(60.0 * wave));
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

void drawLuma(uint64_t n, uint8_t* y, int64_t stride, int64_t width, int64_t height) {
    // The scroll offset is 4n pixels; levels repeat every 16 cells (512
    // pixels), so 4n mod 512 draws the same picture and stays exact for any n.
    int64_t shift = static_cast<int64_t>(n % 128) * kScrollPerFrame;
    std::vector<uint8_t> columnCell(static_cast<size_t>(width));
    for (int64_t c = 0; c < width; ++c)
        columnCell[c] = static_cast<uint8_t>(((c + shift) / kCellWidth) & 15);
    for (int64_t r = 0; r < height; ++r) {
        uint8_t* row = y + r * stride;
        // Row 0 is a multiple of the cell height and so is computed, which means the copy below
        // never reads before the plane.
        if (r % kCellHeight != 0) {
            // Every row of a band of cells is the same as the band's first.
            std::memcpy(row, row - stride, static_cast<size_t>(width));
            continue;
        }
        uint8_t band = static_cast<uint8_t>((r / kCellHeight) & 15);
        // Column cell 5 in band 3 gives 5 ^ 3 = 6 and the level 16 + 15 * 6 = 106; the highest,
        // 15, gives 241.
        for (int64_t c = 0; c < width; ++c)
            row[c] = static_cast<uint8_t>(16 + 15 * ((columnCell[c] ^ band) & 15));
    }
}

void drawChroma(uint64_t n, uint8_t* uv, int64_t stride, int64_t width, int64_t height) {
    int64_t p = static_cast<int64_t>(n % kChromaPeriod);
    int64_t chromaWidth = width / 2;
    // Cb depends only on the column, so one row of values serves the whole plane.
    std::vector<uint8_t> cb(static_cast<size_t>(chromaWidth));
    for (int64_t k = 0; k < chromaWidth; ++k)
        cb[k] = chromaValue(std::sin(0.05 * static_cast<double>(p + k)));
    for (int64_t r = 0; r < height / 2; ++r) {
        uint8_t cr = chromaValue(std::cos(0.05 * static_cast<double>(p + r)));
        uint8_t* row = uv + r * stride;
        for (int64_t k = 0; k < chromaWidth; ++k) {
            row[2 * k] = cb[k];
            row[2 * k + 1] = cr;
        }
    }
}

}  // namespace

void draw(uint64_t frameIdx, uint8_t* y, int64_t strideY, uint8_t* uv, int64_t strideUV,
          int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) return;
    if (y) drawLuma(frameIdx, y, strideY, width, height);
    if (uv) drawChroma(frameIdx, uv, strideUV, width, height);
}

}  // namespace TestPattern
