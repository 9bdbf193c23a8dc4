#include "media/VideoMessages.h"

namespace VideoMessages {

std::optional<VQP::Bytes> configPayload(VQP::ByteView avcC) {
    if (avcC.size() > kMaxRecordSize) return std::nullopt;
    VQP::Bytes payload;
    payload.reserve(3 + avcC.size());
    payload.push_back(0x01);
    VQP::appendU16BE(payload, static_cast<uint16_t>(avcC.size()));
    payload.insert(payload.end(), avcC.begin(), avcC.end());
    return payload;
}

VQP::Bytes videoPayload(uint64_t ptsMicros, bool keyframe, VQP::ByteView nals) {
    VQP::Bytes payload;
    payload.reserve(9 + nals.size());
    for (int shift = 56; shift >= 0; shift -= 8)
        payload.push_back(static_cast<uint8_t>((ptsMicros >> shift) & 0xff));
    payload.push_back(keyframe ? 1 : 0);
    payload.insert(payload.end(), nals.begin(), nals.end());
    return payload;
}

}  // namespace VideoMessages
