#pragma once

#include <cstdint>

#include "base/Expected.h"
#include "media/DisplaySource.h"

// The stream sizes and rates every display source takes, and the words it
// refuses others in. The largest rate differs by backend: each passes its own.
inline constexpr int64_t kMaxStreamSide = 16384;

// Sides from 1 to kMaxStreamSide, then a rate from 1 to `maxFps`.
Expected<void> checkStreamConfig(const DisplaySource::StreamConfig& config, int64_t maxFps);
// A rate from 1 to `maxFps`.
Expected<void> checkFrameRate(int64_t fps, int64_t maxFps);
