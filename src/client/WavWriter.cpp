/*
 * Builds float WAV headers, reorders planar samples and writes both to a file. open() writes a
 * header for zero frames to reserve its space, write() appends samples and counts them in frames_,
 * and close() writes the header again with the final count. Both headers come from wavHeader() and
 * have the same length, so the second exactly covers the first.
 */
#include "client/WavWriter.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace VQClient {

namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void appendU16LE(VQP::Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void appendU32LE(VQP::Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The array type accepts only four-character literals; their terminating zero is not copied.
void appendTag(VQP::Bytes& out, const char (&tag)[5]) {
    out.insert(out.end(), tag, tag + 4);
}

// RIFF sizes are 32-bit: stop adding frames before the data chunk would overflow them.
constexpr uint64_t kMaxDataBytes = std::numeric_limits<uint32_t>::max() - kWavHeaderSize;

}  // namespace

// Sizes follow from 4 bytes per sample: 48000 stereo frames have blockAlign 8, dataBytes 384000
// and a RIFF size of 384050. The fields must add up to kWavHeaderSize, so adding one means
// changing that constant.
VQP::Bytes wavHeader(uint32_t sampleRate, uint16_t channels, uint32_t frames) {
    const uint32_t blockAlign = 4u * channels;
    const uint32_t dataBytes = frames * blockAlign;
    VQP::Bytes h;
    h.reserve(kWavHeaderSize);
    appendTag(h, "RIFF");
    appendU32LE(h, static_cast<uint32_t>(kWavHeaderSize - 8 + dataBytes));
    appendTag(h, "WAVE");
    appendTag(h, "fmt ");
    appendU32LE(h, 18);
    appendU16LE(h, 3);  // WAVE_FORMAT_IEEE_FLOAT
    appendU16LE(h, channels);
    appendU32LE(h, sampleRate);
    appendU32LE(h, sampleRate * blockAlign);
    appendU16LE(h, static_cast<uint16_t>(blockAlign));
    appendU16LE(h, 32);
    appendU16LE(h, 0);  // no extension
    // Formats other than integer PCM carry the frame count in a fact chunk.
    appendTag(h, "fact");
    appendU32LE(h, 4);
    appendU32LE(h, frames);
    appendTag(h, "data");
    appendU32LE(h, dataBytes);
    return h;
}

VQP::Bytes planarToInterleaved(VQP::ByteView planar, unsigned channels) {
    // Mono is already in order; zero channels also leave here, before the division below.
    if (channels <= 1) return VQP::Bytes(planar.begin(), planar.end());
    const size_t frames = planar.size() / (4u * channels);
    VQP::Bytes out(frames * 4u * channels);
    for (unsigned c = 0; c < channels; ++c) {
        // With 2 channels and 24 bytes there are 3 frames: channel 1 starts at byte 12, and its
        // samples go to bytes 4, 12 and 20 of the output.
        const uint8_t* source = planar.data() + c * frames * 4u;
        for (size_t j = 0; j < frames; ++j) {
            std::memcpy(out.data() + (j * channels + c) * 4u, source + j * 4u, 4);
        }
    }
    return out;
}

WavWriter::~WavWriter() {
    // Nobody is left to tell: an owner that wants the error closes first.
    (void)close();
}

Expected<void> WavWriter::open(const std::string& path, uint32_t sampleRate, uint16_t channels) {
    // A file still open is done with; what opens next is what the caller asked about.
    (void)close();
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) return Failure{"cannot open " + path + ": " + std::strerror(errno)};
    path_ = path;
    // Kept because close() needs the same format to rebuild the header.
    sampleRate_ = sampleRate;
    channels_ = channels;
    frames_ = 0;
    VQP::Bytes header = wavHeader(sampleRate, channels, 0);
    if (std::fwrite(header.data(), 1, header.size(), file_) != header.size())
        return Failure{"cannot write " + path_ + ": " + std::strerror(errno)};
    return {};
}

Expected<void> WavWriter::write(VQP::ByteView interleaved) {
    if (!file_) return Failure{"no file open"};
    const size_t blockAlign = 4u * channels_;
    if (interleaved.size() % blockAlign != 0) return Failure{"not a whole number of sample frames"};
    const uint64_t frames = interleaved.size() / blockAlign;
    // Computed in 64 bits so that the sum cannot wrap. Stereo stops at 536870904 frames; a buffer
    // that would pass the limit is refused whole, and the file can still be closed normally.
    if ((uint64_t{frames_} + frames) * blockAlign > kMaxDataBytes)
        return Failure{"WAV file size limit reached"};
    if (std::fwrite(interleaved.data(), 1, interleaved.size(), file_) != interleaved.size())
        return Failure{"cannot write " + path_ + ": " + std::strerror(errno)};
    // Counted only after the full buffer was accepted, so the final header never includes a failed
    // write.
    frames_ += static_cast<uint32_t>(frames);
    return {};
}

Expected<void> WavWriter::close() {
    if (!file_) return {};
    std::string error;
    VQP::Bytes header = wavHeader(sampleRate_, channels_, frames_);
    if (std::fseek(file_, 0, SEEK_SET) != 0 ||
        std::fwrite(header.data(), 1, header.size(), file_) != header.size())
        error = "cannot fix up the header of " + path_ + ": " + std::strerror(errno);
    // Runs even if the header fix failed, and the first error is the one kept. fclose() can report
    // buffered data that could not be written, and it ends the stream even then, so file_ is
    // cleared either way.
    if (std::fclose(file_) != 0 && error.empty())
        error = "cannot close " + path_ + ": " + std::strerror(errno);
    file_ = nullptr;
    if (!error.empty()) return Failure{error};
    return {};
}

}  // namespace VQClient
