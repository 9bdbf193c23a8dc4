#pragma once

#include <optional>
#include <span>
#include <vector>

#include "protocol/Protocol.h"

// The H.264 byte formats the encoder produces: the avcC decoder
// configuration record (short form, 4-byte NAL lengths) and access units of
// NAL units with 4-byte big-endian length prefixes. Pure functions.
namespace AvcC {

constexpr uint8_t kNalSei = 6;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;

inline uint8_t nalType(VQP::ByteView nal) {
    return nal.empty() ? 0 : (nal[0] & 0x1f);
}

// The record built from a stream's parameter sets (each one NAL unit,
// header byte included, no length prefix), in the order found. Nothing when
// there are fewer than two sets, no SPS, a first SPS under 4 bytes, no PPS,
// or when the record cannot hold them (a set over 65535 bytes, more than 31
// SPS or more than 255 PPS). Empty sets and other NAL types are skipped.
std::optional<VQP::Bytes> extractAvcCConfig(std::span<const VQP::ByteView> parameterSets);

// An encoded access unit taken apart for sending: the parameter sets go into
// the avcC record, everything else stays in the frame's NAL bytes.
struct AccessUnitParts {
    std::vector<VQP::ByteView> parameterSets;  // SPS and PPS, pointing into the input
    VQP::Bytes
        nals;  // `headroom` zero bytes, then the other NAL units, each with its 4-byte length
};

// Splits a length-prefixed access unit. Drops the encoder's own version SEI.
// Nothing when the input is malformed: a length field cut short, a NAL of
// length 0, or a length running past the end. `headroom` bytes are left free
// in front of the NAL bytes, so a message header can be written there later
// without copying the picture data again.
std::optional<AccessUnitParts> splitAccessUnit(VQP::ByteView lengthPrefixed, size_t headroom = 0);

// True for x264's identification SEI (user data unregistered, "x264 - core
// ..."), which carries the encoder's settings, not picture data.
bool isEncoderVersionSei(VQP::ByteView nal);

}  // namespace AvcC
