/*
 * Takes length-prefixed H.264 access units apart and builds the decoder configuration record from
 * their parameter sets. splitAccessUnit walks the input once, returning views of the SPS and PPS
 * beside a copy of the units that stay in the frame. Those views have the form extractAvcCConfig
 * expects, and they are valid only as long as the input bytes are. Both give nothing rather than a
 * partial result.
 */
#include "media/AvcC.h"

#include <cstring>

namespace AvcC {

namespace {

constexpr size_t kMaxSetSize = 0xffff;  // 2-byte length field
constexpr size_t kMaxSps = 31;          // 5-bit count
constexpr size_t kMaxPps = 255;         // 1-byte count
constexpr size_t kLengthSize = 4;

void appendSets(VQP::Bytes& out, const std::vector<VQP::ByteView>& sets) {
    for (VQP::ByteView set : sets) {
        // The cast loses nothing, because extractAvcCConfig has already refused any set above
        // kMaxSetSize.
        VQP::appendU16BE(out, static_cast<uint16_t>(set.size()));
        out.insert(out.end(), set.begin(), set.end());
    }
}

// Reads one SEI header value (payload type or size): 0xFF bytes add 255
// each, the first other byte ends it.
std::optional<size_t> readSeiValue(VQP::ByteView nal, size_t& pos) {
    // The bytes FF 05 read as 255 + 5 = 260, and pos is left just after the 05. Input that ends on
    // an FF has no final byte, so it gives nothing.
    size_t value = 0;
    while (pos < nal.size()) {
        uint8_t b = nal[pos++];
        value += b;
        if (b != 0xff) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<VQP::Bytes> extractAvcCConfig(std::span<const VQP::ByteView> parameterSets) {
    if (parameterSets.size() < 2) return std::nullopt;
    std::vector<VQP::ByteView> sps, pps;
    for (VQP::ByteView set : parameterSets) {
        if (set.empty()) continue;
        uint8_t type = nalType(set);
        if (type == kNalSps)
            sps.push_back(set);
        else if (type == kNalPps)
            pps.push_back(set);
    }
    // Bytes 1 to 3 of the first SPS are copied into the record below, hence the minimum of 4.
    if (sps.empty() || sps[0].size() < 4 || pps.empty()) return std::nullopt;
    if (sps.size() > kMaxSps || pps.size() > kMaxPps) return std::nullopt;
    // Six bytes stand before the SPS list, and the PPS count between the lists is the seventh.
    size_t total = 7;
    for (const auto* list : {&sps, &pps}) {
        for (VQP::ByteView set : *list) {
            if (set.size() > kMaxSetSize) return std::nullopt;
            total += 2 + set.size();
        }
    }

    VQP::Bytes record;
    record.reserve(total);
    record.push_back(0x01);
    record.push_back(sps[0][1]);  // profile
    record.push_back(sps[0][2]);  // constraint flags
    record.push_back(sps[0][3]);  // level
    record.push_back(0xff);       // 4-byte NAL lengths
    // The count fills the low five bits under three set bits, so one SPS gives 0xe1; kMaxSps keeps
    // it from spilling over.
    record.push_back(static_cast<uint8_t>(0xe0 | sps.size()));
    appendSets(record, sps);
    record.push_back(static_cast<uint8_t>(pps.size()));
    appendSets(record, pps);
    return record;
}

std::optional<AccessUnitParts> splitAccessUnit(VQP::ByteView data, size_t headroom) {
    AccessUnitParts parts;
    parts.nals.reserve(headroom + data.size());
    parts.nals.resize(headroom);
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < kLengthSize) return std::nullopt;
        size_t length = VQP::u32BE(data, pos);
        // Compared with the bytes left instead of added to pos; the check above makes sure the
        // subtraction cannot wrap.
        if (length == 0 || length > data.size() - pos - kLengthSize) return std::nullopt;
        VQP::ByteView nal = data.subspan(pos + kLengthSize, length);
        uint8_t type = nalType(nal);
        if (type == kNalSps || type == kNalPps) {
            parts.parameterSets.push_back(nal);
        } else if (!isEncoderVersionSei(nal)) {
            auto prefixed = data.subspan(pos, kLengthSize + length);
            parts.nals.insert(parts.nals.end(), prefixed.begin(), prefixed.end());
        }
        pos += kLengthSize + length;
    }
    return parts;
}

bool isEncoderVersionSei(VQP::ByteView nal) {
    if (nalType(nal) != kNalSei) return false;
    size_t pos = 1;
    auto payloadType = readSeiValue(nal, pos);
    auto payloadSize = readSeiValue(nal, pos);
    constexpr size_t kUuidSize = 16;
    constexpr char kTag[] = "x264 - core";
    constexpr size_t kTagSize = sizeof kTag - 1;
    if (!payloadType || *payloadType != 5 || !payloadSize) return false;
    // readSeiValue never moves pos past the end, so this difference cannot wrap either, and the
    // memcmp below stays inside the unit.
    if (*payloadSize < kUuidSize + kTagSize || nal.size() - pos < kUuidSize + kTagSize)
        return false;
    return std::memcmp(nal.data() + pos + kUuidSize, kTag, kTagSize) == 0;
}

}  // namespace AvcC
