#pragma once

// WAV files of 32-bit IEEE float samples (format tag 3), the form the server's audio arrives
// in, so samples are stored byte for byte. The sizes in the header are written as 0 at open
// and fixed up at close; a file left by a crash still plays up to its last whole sample with
// tools that trust the data, and the header says clearly that it is incomplete.

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

constexpr size_t kWavHeaderSize = 58;  // RIFF + fmt (18) + fact (4) + data headers

// The header for `frames` sample frames of `channels` x 32-bit float at `sampleRate`.
VQP::Bytes wavHeader(uint32_t sampleRate, uint16_t channels, uint32_t frames);

// Planar float samples (all of channel 0, then all of channel 1, ...) to interleaved
// (frame by frame). `planar.size()` must be a multiple of 4 x channels.
VQP::Bytes planarToInterleaved(VQP::ByteView planar, unsigned channels);

class WavWriter {
public:
    WavWriter() = default;
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    ~WavWriter();

    // Fails with why the file could not be opened.
    Expected<void> open(const std::string& path, uint32_t sampleRate, uint16_t channels);
    // Interleaved samples; a whole number of frames. Fails with the write error.
    Expected<void> write(VQP::ByteView interleaved);
    // Fixes the sizes and closes; fails with the error. Safe to call twice.
    Expected<void> close();

    bool isOpen() const { return file_ != nullptr; }
    uint32_t framesWritten() const { return frames_; }
    uint32_t sampleRate() const { return sampleRate_; }
    uint16_t channels() const { return channels_; }

private:
    std::FILE* file_ = nullptr;
    std::string path_;
    uint32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    uint32_t frames_ = 0;
};

}  // namespace VQClient
