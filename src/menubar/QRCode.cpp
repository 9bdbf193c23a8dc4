/*
 * Encodes text as a grid of QR modules with libqrencode and draws such a grid as a grey bitmap or
 * as terminal text. The bitmap path runs the encoder itself and passes its failure on, while the
 * terminal path takes a finished grid. The quiet zone is already part of the grid, so neither
 * drawing adds a margin of its own.
 */
#include "menubar/QRCode.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

std::optional<QRModules> encodeQR(const std::string& text) {
    // Case-sensitive: otherwise the encoder upper-cases the text, which
    // corrupts the key and the query's names.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_H), &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QRModules out;
    const int inner = code->width;
    // The margin goes on both sides: a 21-module code gives 21 + 2 * 4 = 29.
    out.size = inner + 2 * QRModules::kQuietZone;
    out.dark.assign(static_cast<size_t>(out.size) * out.size, false);
    for (int y = 0; y < inner; ++y) {
        for (int x = 0; x < inner; ++x) {
            // libqrencode keeps the colour in the lowest bit of each byte; the other bits describe
            // the module's role and must be masked off.
            const bool dark = code->data[y * inner + x] & 1;
            out.dark[static_cast<size_t>(y + QRModules::kQuietZone) * out.size + x +
                     QRModules::kQuietZone] = dark;
        }
    }
    return out;
}

std::optional<QRBitmap> generateQR(const std::string& from, int size) {
    auto modules = encodeQR(from);
    if (!modules) return std::nullopt;
    // Integer division keeps modules equally wide: size 300 with 29 modules gives factor 10 and a
    // 290-pixel side. A size of 20 would give 0, so the factor becomes 1 and the bitmap, at 29
    // pixels, exceeds the request.
    const int factor = std::max(1, size / modules->size);
    QRBitmap bitmap;
    bitmap.width = bitmap.height = modules->size * factor;
    bitmap.pixels.assign(static_cast<size_t>(bitmap.width) * bitmap.height, 255);
    for (int y = 0; y < bitmap.height; ++y) {
        for (int x = 0; x < bitmap.width; ++x) {
            if (modules->at(x / factor, y / factor)) {
                bitmap.pixels[static_cast<size_t>(y) * bitmap.width + x] = 0;
            }
        }
    }
    return bitmap;
}

std::string terminalQR(const QRModules& modules) {
    static constexpr const char* kColours = "\x1b[30;107m";  // black on bright white
    static constexpr const char* kReset = "\x1b[0m";
    std::string out;
    for (int y = 0; y < modules.size; y += 2) {
        out += kColours;
        for (int x = 0; x < modules.size; ++x) {
            const bool top = modules.at(x, y);
            // With an odd size the last text line has no lower row: for 29 modules, y = 28 fails
            // the bound check first, so at() is not called outside the grid and the lower half
            // counts as light.
            const bool bottom = y + 1 < modules.size && modules.at(x, y + 1);
            if (top && bottom) {
                out += "\u2588";  // full block
            } else if (top) {
                out += "\u2580";  // upper half
            } else if (bottom) {
                out += "\u2584";  // lower half
            } else {
                out += ' ';
            }
        }
        // Resetting before the line break keeps the bright background from running on past the
        // code.
        out += kReset;
        out += '\n';
    }
    return out;
}
