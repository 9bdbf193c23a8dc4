/*
 * Builds the two video payloads: the configuration is copied into a new buffer, while a frame's
 * header fields are written into the headroom of the encoder's own buffer.
 */
#include "media/VideoMessages.h"

namespace VideoMessages {

std::optional<VQP::Bytes> configPayload(VQP::ByteView avcC) {
    if (avcC.size() > kMaxRecordSize) return std::nullopt;
    VQP::Bytes payload;
    payload.reserve(3 + avcC.size());
    payload.push_back(0x01);
    // The size check above keeps this cast from cutting the length.
    VQP::appendU16BE(payload, static_cast<uint16_t>(avcC.size()));
    payload.insert(payload.end(), avcC.begin(), avcC.end());
    return payload;
}

VQP::Bytes takeVideoFrame(EncodedFrame&& frame) {
    VQP::Bytes out = std::move(frame.buffer);
    if (out.size() < EncodedFrame::kHeadroom) out.resize(EncodedFrame::kHeadroom);
    uint8_t* header = out.data() + VQP::kHeaderSize;
    // Highest byte first: i = 0 shifts by 56, i = 7 by 0.
    for (int i = 0; i < 8; ++i)
        header[i] = static_cast<uint8_t>((frame.ptsMicros >> (56 - 8 * i)) & 0xff);
    header[8] = frame.keyframe ? 1 : 0;
    return out;
}

}  // namespace VideoMessages
