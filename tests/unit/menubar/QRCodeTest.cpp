// The pairing QR code: module grid, bitmap scaling, terminal drawing, and a
// decode of the bitmap by zbarimg.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "menubar/QRCode.h"

namespace {

const std::string kURL =
    "velqor://pair?host=192.168.1.20&port=5901&psk="
    "00a1b2c3d4e5f60718293a4b5c6d7e8f00a1b2c3d4e5f60718293a4b5c6d7e8f&mac=aa:bb:cc:dd:ee:0f";

// Output of a command, or nothing when it cannot be run.
std::string commandOutput(const std::string& command) {
    std::string out;
    // The stream is read in chunks until fread returns 0, and each append uses n, so short reads
    // and zero bytes come through intact. Only standard output is captured. pclose waits for the
    // child, but its exit status is dropped, so a command that fails without printing looks the
    // same as an empty result.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(QRCode, ModulesHaveQuietZoneAndFinderPatterns) {
    auto modules = encodeQR(kURL);
    ASSERT_TRUE(modules);
    const int q = QRModules::kQuietZone;
    // The quiet zone lies on both sides, so it is taken off twice to get the symbol itself. A
    // symbol of 45 modules passes as (45 - 21) % 4 = 0.
    const int inner = modules->size - 2 * q;
    // Versions grow by 4 modules from 21.
    EXPECT_EQ((inner - 21) % 4, 0) << inner;
    // For each i, the four checks cover the left, right, top and bottom margins at depth k,
    // corners included.
    for (int i = 0; i < modules->size; ++i) {
        for (int k = 0; k < q; ++k) {
            EXPECT_FALSE(modules->at(i, k));
            EXPECT_FALSE(modules->at(k, i));
            EXPECT_FALSE(modules->at(i, modules->size - 1 - k));
            EXPECT_FALSE(modules->at(modules->size - 1 - k, i));
        }
    }
    // The three finder patterns: a dark 7x7 ring around a light ring and a dark 3x3 centre.
    for (auto [ox, oy] : {std::pair{q, q}, {q + inner - 7, q}, {q, q + inner - 7}}) {
        // One d walks all four sides of the ring at once; the corners are simply checked twice.
        for (int d = 0; d < 7; ++d) {
            EXPECT_TRUE(modules->at(ox + d, oy));
            EXPECT_TRUE(modules->at(ox + d, oy + 6));
            EXPECT_TRUE(modules->at(ox, oy + d));
            EXPECT_TRUE(modules->at(ox + 6, oy + d));
        }
        // (1, 1) lies in the light ring and (3, 3) is the middle of the dark centre.
        EXPECT_FALSE(modules->at(ox + 1, oy + 1));
        EXPECT_TRUE(modules->at(ox + 3, oy + 3));
    }
}

TEST(QRCode, BitmapIsSquareWholeModulesWithinSize) {
    auto modules = encodeQR(kURL);
    ASSERT_TRUE(modules);
    // The first two sizes scale up, the grid's own size gives one pixel per module, and the last
    // three are too small. Those still get one pixel per module, so the bitmap may be larger than
    // asked.
    for (int size : {256, 1000, modules->size, modules->size - 1, 1, 0}) {
        auto bitmap = generateQR(kURL, size);
        ASSERT_TRUE(bitmap) << size;
        EXPECT_EQ(bitmap->width, bitmap->height);
        EXPECT_EQ(bitmap->width % modules->size, 0) << size;
        // Integer division rounds down to whole modules: for a 61-module grid, 256 / 61 = 4 and
        // the bitmap is 244 wide, not 256.
        const int factor = std::max(1, size / modules->size);
        EXPECT_EQ(bitmap->width, modules->size * factor) << size;
        // Every module is a solid square of its colour.
        for (int y = 0; y < bitmap->height; ++y) {
            for (int x = 0; x < bitmap->width; ++x) {
                // Pixels are stored row by row without padding, and 0 is dark. The cast makes the
                // index arithmetic size_t instead of int.
                const bool dark = bitmap->pixels[static_cast<size_t>(y) * bitmap->width + x] == 0;
                ASSERT_EQ(dark, modules->at(x / factor, y / factor)) << x << "," << y;
            }
        }
    }
}

TEST(QRCode, TextTooLongForAnyVersionGivesNothing) {
    // Lower-case letters need byte mode, where even the largest QR version holds under 3000
    // characters. The same count of digits would fit, so the choice of letter matters here.
    EXPECT_FALSE(encodeQR(std::string(4000, 'a')));
    EXPECT_FALSE(generateQR(std::string(4000, 'a'), 256));
}

TEST(QRCode, TerminalDrawingCarriesTwoModuleRowsPerLine) {
    auto modules = encodeQR("velqor://pair?host=10.0.0.2&port=1&psk=ab");
    ASSERT_TRUE(modules);
    const std::string text = terminalQR(*modules);
    int lines = 0, row = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        // Each line sets black on bright white itself, so the code keeps its contrast whatever the
        // terminal's theme, and resets at the end so the colours do not leak.
        ASSERT_TRUE(line.starts_with("\x1b[30;107m")) << lines;
        ASSERT_TRUE(line.ends_with("\x1b[0m")) << lines;
        // The colour sequence is 9 bytes long and the reset is 4.
        line = line.substr(9, line.size() - 9 - 4);
        int x = 0;
        // i counts bytes and x counts modules: a space is one byte, a block glyph three bytes of
        // UTF-8.
        for (size_t i = 0; i < line.size(); ++x) {
            bool top = false, bottom = false;
            if (line[i] == ' ') {
                ++i;
            } else {
                const std::string glyph = line.substr(i, 3);
                // The full block sets both halves; otherwise the upper half block is the top
                // module and the lower half block the bottom one.
                top = glyph == "\u2588" || glyph == "\u2580";
                bottom = glyph == "\u2588" || glyph == "\u2584";
                ASSERT_TRUE(top || bottom) << "unexpected glyph in line " << lines;
                i += 3;
            }
            ASSERT_LT(x, modules->size);
            EXPECT_EQ(top, modules->at(x, row));
            // Symbol sizes are odd and the two margins add an even number, so the last line has no
            // second row and its lower half must be light.
            EXPECT_EQ(bottom, row + 1 < modules->size && modules->at(x, row + 1));
        }
        EXPECT_EQ(x, modules->size);
        row += 2;
        ++lines;
        at = end + 1;
    }
    EXPECT_EQ(lines, (modules->size + 1) / 2);
}

TEST(QRCode, ZbarimgReadsTheBitmapAsTheExactURL) {
    // A missing zbarimg fails the test instead of skipping it, so the decode check cannot drop out
    // unnoticed.
    ASSERT_EQ(std::system("command -v zbarimg >/dev/null"), 0) << "zbarimg is not installed";
    auto bitmap = generateQR(kURL, 256);
    ASSERT_TRUE(bitmap);
    // The process id keeps test processes running at the same time from sharing a file.
    const auto path =
        std::filesystem::temp_directory_path() / ("vq-qr-" + std::to_string(::getpid()) + ".pgm");
    {
        // The inner scope closes and flushes the stream before zbarimg opens the file.
        std::ofstream pgm(path, std::ios::binary);
        // P5 is binary greyscale; with a maximum of 255 each pixel is one byte, so the bitmap's
        // buffer can be written as it is.
        pgm << "P5\n" << bitmap->width << " " << bitmap->height << "\n255\n";
        pgm.write(reinterpret_cast<const char*>(bitmap->pixels.data()),
                  static_cast<std::streamsize>(bitmap->pixels.size()));
    }
    // --raw leaves out the symbol type prefix, so the output is the decoded text and a newline.
    const std::string out = commandOutput("zbarimg --raw -q " + path.string());
    std::filesystem::remove(path);
    EXPECT_EQ(out, kURL + "\n");
}

}  // namespace
