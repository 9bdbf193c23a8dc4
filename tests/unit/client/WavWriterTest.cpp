/*
 * Checks the WAV output at three levels: the header bytes alone, the reordering of planar samples,
 * and whole files written and read back. Expected files are put together from wavHeader() and raw
 * samples, so the fixed byte string in the first header test is what anchors the others. The last
 * test has ffprobe read a file as an independent judge and is skipped where that tool is absent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "client/Hex.h"
#include "client/WavWriter.h"

using namespace VQClient;

namespace {

// Packs the values as consecutive 32-bit little-endian floats, the sample form that the writer
// takes.
VQP::Bytes floats(std::initializer_list<float> values) {
    VQP::Bytes out;
    for (float v : values) VQP::appendF32LE(out, v);
    return out;
}

VQP::Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return VQP::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process id keeps parallel runs apart. Nothing cleans up automatically: each test removes its
// own files at the end.
std::string scratchPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("velqor-client-" + std::to_string(getpid()) + "-" + name))
        .string();
}

}  // namespace

TEST(WavHeader, FloatStereo48kBytes) {
    // 1024 frames of 48 kHz stereo float: 8192 data bytes.
    EXPECT_EQ(hexEncode(wavHeader(48000, 2, 1024)),
              "52494646"
              "32200000"
              "57415645"  // RIFF, 8242, WAVE
              "666d7420"
              "12000000"  // "fmt ", 18
              "0300"
              "0200"
              "80bb0000"
              "00dc0500"
              "0800"
              "2000"
              "0000"  // float, 2ch, 48k, 384000 B/s, 8, 32 bit, cbSize 0
              "66616374"
              "04000000"
              "00040000"  // "fact", 4, 1024 frames
              "64617461"
              "00200000");  // "data", 8192
}

TEST(WavHeader, MonoHeaderSizes) {
    VQP::Bytes h = wavHeader(16000, 1, 0);
    ASSERT_EQ(h.size(), kWavHeaderSize);
    // The RIFF size leaves out the first 8 bytes of the file, so a 58-byte header without data
    // gives 50. With 8192 data bytes it is the 8242 seen above.
    EXPECT_EQ(VQP::Bytes(h.begin() + 4, h.begin() + 8), (VQP::Bytes{50, 0, 0, 0}));
    EXPECT_EQ(VQP::Bytes(h.begin() + 32, h.begin() + 34), (VQP::Bytes{4, 0}));  // block align
}

TEST(PlanarToInterleaved, StereoHalvesBecomeFrames) {
    // Sample i of the left half is paired with sample i of the right half. With one channel the
    // order does not change.
    EXPECT_EQ(planarToInterleaved(floats({1, 2, 3, -1, -2, -3}), 2), floats({1, -1, 2, -2, 3, -3}));
    EXPECT_EQ(planarToInterleaved(floats({0.5f, 0.25f}), 1), floats({0.5f, 0.25f}));
    EXPECT_TRUE(planarToInterleaved({}, 2).empty());
}

TEST(WavWriter, SizesAreFixedUpAtClose) {
    const std::string path = scratchPath("fixup.wav");
    {
        WavWriter wav;
        ASSERT_EQ(wav.open(path, 48000, 2).error(), "");
        ASSERT_EQ(wav.write(floats({0.1f, -0.1f, 0.2f, -0.2f})).error(), "");
        ASSERT_EQ(wav.write(floats({0.3f, -0.3f})).error(), "");
        EXPECT_EQ(wav.write(floats({0.4f})).error(),  // half a stereo frame is refused
                  "not a whole number of sample frames");
        // Two frames from the first write and one from the second; the refused write counts for
        // nothing and, as the comparison below shows, leaves no bytes in the file.
        EXPECT_EQ(wav.framesWritten(), 3u);
        ASSERT_EQ(wav.close().error(), "");
        EXPECT_EQ(wav.close().error(), "");  // second close is harmless
    }
    VQP::Bytes file = readFile(path);
    // The header must state 3 frames although that number was not known when the file was opened.
    VQP::Bytes expected = wavHeader(48000, 2, 3);
    VQP::Bytes samples = floats({0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f});
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(file, expected);
    std::filesystem::remove(path);
}

TEST(WavWriter, FfprobeReadsTheFileAsFloatPcm) {
    // The shell returns a non-zero status when ffprobe is not on the path.
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
    const std::string path = scratchPath("probe.wav");
    {
        WavWriter wav;
        ASSERT_EQ(wav.open(path, 48000, 2).error(), "");
        VQP::Bytes second;
        // 48000 stereo frames at 48000 Hz last exactly one second, which is the duration expected
        // below.
        for (int i = 0; i < 48000; ++i) {
            VQP::appendF32LE(second, 0.25f);
            VQP::appendF32LE(second, -0.25f);
        }
        // There is no explicit close: the writer is destroyed at the end of this block, before
        // ffprobe opens the file.
        ASSERT_EQ(wav.write(second).error(), "");
    }
    const std::string out = scratchPath("probe.txt");
    // std::system() gives back only an exit status, so the output is redirected to a file. The
    // quotes keep a temporary path with spaces in one piece.
    const std::string command =
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration "
        "-of default=nw=1 '" +
        path + "' > '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    VQP::Bytes text = readFile(out);
    std::string report(text.begin(), text.end());
    EXPECT_NE(report.find("codec_name=pcm_f32le"), std::string::npos) << report;
    EXPECT_NE(report.find("sample_rate=48000"), std::string::npos) << report;
    EXPECT_NE(report.find("channels=2"), std::string::npos) << report;
    EXPECT_NE(report.find("duration=1.000000"), std::string::npos) << report;
    std::filesystem::remove(path);
    std::filesystem::remove(out);
}
