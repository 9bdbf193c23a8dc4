/*
 * Turns saved gamma ramps into text and back, and puts that text on disk. The parser is strict:
 * one malformed line rejects the whole text, so a caller never takes a damaged file for a complete
 * one.
 */
#include "platform/common/GammaState.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace common {

std::string serializeGamma(const SavedGamma& saved) {
    std::string out;
    for (const auto& [crtc, ramps] : saved) {
        // Only red's length is written, so all three ramps must be equally long. Two entries each
        // give "crtc 63 2" followed by six values.
        out += "crtc " + std::to_string(crtc) + " " + std::to_string(ramps.red.size());
        for (const auto* ramp : {&ramps.red, &ramps.green, &ramps.blue}) {
            for (uint16_t v : *ramp) out += " " + std::to_string(v);
        }
        out += "\n";
    }
    return out;
}

bool parseGamma(const std::string& text, SavedGamma& out) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        std::istringstream fields(line);
        std::string tag;
        unsigned long crtc = 0;
        size_t size = 0;
        if (!(fields >> tag >> crtc >> size) || tag != "crtc" || size == 0 || size > 65536)
            return false;
        GammaRamps ramps;
        for (auto* ramp : {&ramps.red, &ramps.green, &ramps.blue}) {
            for (size_t i = 0; i < size; ++i) {
                unsigned long v = 0;
                if (!(fields >> v) || v > 0xFFFF) return false;
                ramp->push_back(static_cast<uint16_t>(v));
            }
        }
        std::string extra;
        if (fields >> extra) return false;
        // A repeated CRTC replaces the earlier entry. Lines stored before a bad one stay in `out`,
        // so its content counts only when the result is true.
        out[crtc] = std::move(ramps);
    }
    return true;
}

Expected<void> writeGammaState(const std::string& path, const SavedGamma& saved) {
    std::error_code ignored;
    // The error can be ignored: without the directory the stream fails to open, and the flush
    // below reports it.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << serializeGamma(saved);
        if (!out.flush()) return Failure{"cannot write " + temp};
    }
    std::error_code renamed;
    std::filesystem::rename(temp, path, renamed);
    if (renamed) return Failure{"cannot write " + path + ": " + renamed.message()};
    return {};
}

}  // namespace common
