#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// The stream description of an audio buffer: what a sound source says about
// its samples. A buffer may come without one (it is then dropped).
struct AudioFormat {
    double sampleRate = 48000;
    uint32_t channels = 2;
    uint32_t bitsPerChannel = 32;
    bool isFloat = true;
    bool nonInterleaved = false;  // planar: one buffer per channel
};

// One delivery of captured audio: an optional format and a list of byte
// buffers (one interleaved buffer, or one per channel when planar).
// `hasData` false on an entry stands for a buffer whose data pointer is null;
// `hasBufferList` false for a delivery whose sample data could not be fetched.
struct AudioBuffer {
    struct Channel {
        std::vector<uint8_t> bytes;
        bool hasData = true;
    };
    std::optional<AudioFormat> format;
    bool hasBufferList = true;
    std::vector<Channel> buffers;
    int64_t ptsValue = 0;
    int32_t ptsTimescale = 1;
};

using AudioBufferPtr = std::shared_ptr<const AudioBuffer>;
