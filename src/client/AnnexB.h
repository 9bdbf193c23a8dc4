#pragma once

// Turning the server's AVC form (avcC record + length-prefixed NAL units) into an H.264
// Annex B byte stream (each NAL unit behind 00 00 00 01) that ffmpeg and players read.

#include <cstdint>
#include <vector>

#include "base/Expected.h"
#include "protocol/Protocol.h"

namespace VQClient {

// The parts of an AVCDecoderConfigurationRecord a stream writer needs.
struct AvcConfig {
    uint8_t profile = 0;
    uint8_t level = 0;
    uint8_t nalLengthSize = 4;  // 1, 2 or 4
    std::vector<VQP::Bytes> sps;
    std::vector<VQP::Bytes> pps;
};
Expected<AvcConfig> parseAvcC(VQP::ByteView record);

// Every SPS then every PPS, each behind a start code.
VQP::Bytes parameterSetsAnnexB(const AvcConfig& config);

// Appends each NAL unit of `nals` to `out` behind a start code. Fails, appending nothing, when
// a length runs past the end, a NAL unit is empty, or bytes are left that cannot hold a length.
Expected<void> appendAnnexB(VQP::ByteView nals, uint8_t nalLengthSize, VQP::Bytes& out);

}  // namespace VQClient
