#include "media/AudioMessages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "base/Log.h"

namespace AudioMessages {

namespace {

// The rate as the 4-byte field carries it (fraction dropped); nothing when the
// value cannot be carried at all.
std::optional<uint32_t> wireRate(double rate) {
    if (!std::isfinite(rate) || rate < 0 || rate >= 4294967296.0) return std::nullopt;
    return static_cast<uint32_t>(rate);
}

std::string rateText(double rate) {
    if (auto r = wireRate(rate)) return std::to_string(*r);
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, rate);
    return std::string(text, result.ptr);
}

bool supported(const AudioFormat& f) {
    return wireRate(f.sampleRate) && f.isFloat && f.bitsPerChannel == 32 &&
           (f.channels == 1 || f.channels == 2);
}

// Mono: the first buffer as it is; an empty one still makes a (empty) message.
std::optional<VQP::Bytes> monoPayload(const AudioBuffer& buffer) {
    if (buffer.buffers.empty() || !buffer.buffers[0].hasData) return std::nullopt;
    return buffer.buffers[0].bytes;
}

// Planar stereo: the common length of both channels, channel 0 then channel 1.
std::optional<VQP::Bytes> planarPayload(const AudioBuffer& buffer) {
    const auto& bufs = buffer.buffers;
    if (bufs.size() != 2) {
        vqLog("audio: planar but bufs.count=" + std::to_string(bufs.size()) + " != ch=2 — drop");
        return std::nullopt;
    }
    size_t len = std::min(bufs[0].bytes.size(), bufs[1].bytes.size());
    if (len == 0) return std::nullopt;
    // A channel without data would leave the other one alone in the payload,
    // which the receiver would split in two and play as stereo: drop instead.
    if (!bufs[0].hasData || !bufs[1].hasData) return std::nullopt;
    VQP::Bytes payload(2 * len);
    std::memcpy(payload.data(), bufs[0].bytes.data(), len);
    std::memcpy(payload.data() + len, bufs[1].bytes.data(), len);
    return payload;
}

// Interleaved stereo: whole frames only, rearranged into the planar layout.
std::optional<VQP::Bytes> interleavedPayload(const AudioBuffer& buffer) {
    if (buffer.buffers.empty() || !buffer.buffers[0].hasData) return std::nullopt;
    const auto& src = buffer.buffers[0].bytes;
    if (src.size() < 8) return std::nullopt;
    size_t n = src.size() / 8;
    VQP::Bytes payload(8 * n);
    uint8_t* left = payload.data();
    uint8_t* right = payload.data() + 4 * n;
    const uint8_t* in = src.data();
    for (size_t j = 0; j < n; ++j) {
        std::memcpy(left + 4 * j, in + 8 * j, 4);
        std::memcpy(right + 4 * j, in + 8 * j + 4, 4);
    }
    return payload;
}

}  // namespace

VQP::Bytes configPayload(uint32_t sampleRate, uint8_t channels) {
    VQP::Bytes payload;
    payload.reserve(7);
    VQP::appendU32BE(payload, sampleRate);
    payload.push_back(channels);
    payload.push_back(32);
    payload.push_back(1);
    return payload;
}

std::vector<Message> build(const AudioBuffer& buffer, uint64_t& lastAudioSig) {
    std::vector<Message> out;
    if (!buffer.format) return out;
    const AudioFormat& f = *buffer.format;
    if (!supported(f)) {
        vqLog("audio: unsupported ASBD sr=" + rateText(f.sampleRate) +
              " ch=" + std::to_string(f.channels) + " bits=" + std::to_string(f.bitsPerChannel) +
              " float=" + (f.isFloat ? "true" : "false"));
        return out;
    }
    uint32_t sr = *wireRate(f.sampleRate);
    uint64_t sig = signature(sr, f.channels);
    if (sig != lastAudioSig) {
        out.push_back(
            {VQP::MsgType::audioCfg, configPayload(sr, static_cast<uint8_t>(f.channels))});
        lastAudioSig = sig;
        vqLog("audioCfg " + std::to_string(sr) + "Hz × " + std::to_string(f.channels) +
              "ch × 32bit float=true");
    }
    if (!buffer.hasBufferList) return out;

    std::optional<VQP::Bytes> payload;
    if (f.channels == 1) {
        payload = monoPayload(buffer);
    } else if (f.nonInterleaved) {
        payload = planarPayload(buffer);
    } else {
        payload = interleavedPayload(buffer);
    }
    if (payload) out.push_back({VQP::MsgType::audio, std::move(*payload)});
    return out;
}

}  // namespace AudioMessages
