#pragma once

#include <cstdint>
#include <vector>

#include "media/AudioBuffer.h"
#include "protocol/Protocol.h"

// Turns captured audio into the AUDIO_CFG and AUDIO payloads a session sends.
// Pure: no I/O besides its log lines, no state of its own; the caller keeps the
// signature of the last announced format (0 for a new session) and runs every
// call for one session on that session's queue.
namespace AudioMessages {

// One message to send, in order, with header flags 0.
struct Message {
    VQP::MsgType type;
    VQP::Bytes payload;
};

// The announced-format signature: rate << 32 | channels << 24 | 32 << 16 | 1.
constexpr uint64_t signature(uint32_t sampleRate, uint32_t channels) {
    return (uint64_t{sampleRate} << 32) | (uint64_t{channels} << 24) | 0x200001u;
}

// 7 bytes: rate (big-endian), channels, 32, 1.
VQP::Bytes configPayload(uint32_t sampleRate, uint8_t channels);

// The messages for one buffer: an AUDIO_CFG first when its format differs from
// `lastAudioSig` (which is then updated), then the AUDIO with the samples (stereo
// as planar: all of channel 0, then all of channel 1). Unsupported or unusable
// buffers give fewer messages or none, with the log lines of the audio path.
std::vector<Message> build(const AudioBuffer& buffer, uint64_t& lastAudioSig);

}  // namespace AudioMessages
