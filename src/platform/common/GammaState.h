#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/Expected.h"

namespace common {

// One CRTC's gamma ramps, as a blanker saves them before darkening it.
struct GammaRamps {
    std::vector<uint16_t> red, green, blue;
};
using SavedGamma = std::map<unsigned long, GammaRamps>;  // by CRTC id

// The crash-recovery file of the gamma blankers: one line per CRTC,
// "crtc ID SIZE" then the red, green and blue values.
std::string serializeGamma(const SavedGamma& saved);
bool parseGamma(const std::string& text, SavedGamma& out);
// Writes `saved` to `path` through a temporary file and a rename, so a crash
// leaves the old file or the new one; the failure's line when it cannot.
Expected<void> writeGammaState(const std::string& path, const SavedGamma& saved);

}  // namespace common
