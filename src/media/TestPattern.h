#pragma once

#include <cstdint>

// The synthetic picture of the test-pattern source, drawn straight into NV12
// planes. Luma: a grid of 32x60-pixel cells in 16 grey levels (16..241)
// scrolling left 4 pixels per frame. Chroma: Cb varies across the picture and
// Cr down it, both drifting with the frame number and repeating every 360
// frames. A missing plane is skipped; a height of 0 draws nothing.
namespace TestPattern {

void draw(uint64_t frameIdx, uint8_t* y, int64_t strideY, uint8_t* uv, int64_t strideUV,
          int64_t width, int64_t height);

}  // namespace TestPattern
