#pragma once

#include <cstdint>
#include <optional>

#include "protocol/Protocol.h"

// The payloads of VIDEO_CFG and VIDEO, as sendVideo builds them.
namespace VideoMessages {

// VIDEO header flag of a keyframe.
constexpr uint16_t kKeyframeFlag = 0x0002;
// The longest avcC record the 2-byte length field can carry.
constexpr size_t kMaxRecordSize = 65535;

// 0x01, the record's length (2 bytes, big-endian), the record. Nothing for a
// record longer than kMaxRecordSize.
std::optional<VQP::Bytes> configPayload(VQP::ByteView avcC);

// The pts in microseconds (8 bytes, big-endian), 1 or 0 for a keyframe, then
// the NAL units as the encoder gave them; allocated once at its full size.
VQP::Bytes videoPayload(uint64_t ptsMicros, bool keyframe, VQP::ByteView nals);

}  // namespace VideoMessages
