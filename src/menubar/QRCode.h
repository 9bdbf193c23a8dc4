#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A QR code's module grid: error-correction level H over the text's UTF-8
// bytes, with the standard quiet zone of 4 light modules on every side.
struct QRModules {
    static constexpr int kQuietZone = 4;

    int size = 0;  // modules per side, quiet zone included
    std::vector<bool> dark;

    bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// Nothing when the text does not fit a QR code (or the encoder fails).
std::optional<QRModules> encodeQR(const std::string& text);

// An 8-bit grey bitmap, 0 dark and 255 light, rows top to bottom.
struct QRBitmap {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// The code as a square bitmap: every module a square of whole pixels, the
// largest whole factor that keeps the side within `size` (at least 1).
std::optional<QRBitmap> generateQR(const std::string& from, int size);

// The code for a terminal: two module rows per text line drawn with Unicode
// half blocks, dark on light set explicitly with ANSI colours so a camera
// reads it on any terminal theme. Each line ends in "\n".
std::string terminalQR(const QRModules& modules);
