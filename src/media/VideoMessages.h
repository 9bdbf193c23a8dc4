#pragma once

#include <cstdint>
#include <optional>

#include "media/H264Encoder.h"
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

// The VIDEO frame in the frame's own buffer: room for the frame header
// (written by the sender, which numbers it), the pts in microseconds (8 bytes,
// big-endian), 1 or 0 for a keyframe, then the NAL units as the encoder gave
// them. Moves the buffer; the NAL bytes are not copied.
VQP::Bytes takeVideoFrame(EncodedFrame&& frame);

}  // namespace VideoMessages
