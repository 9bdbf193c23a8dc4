/*
 * Rewrites H.264 data from length-prefixed form to start-code form. parseAvcC comes first: the
 * nalLengthSize it finds tells appendAnnexB how wide each length prefix is, and its SPS and PPS
 * lists feed parameterSetsAnnexB. Lengths read from the input are checked against the bytes left
 * before anything is copied.
 */
#include "client/AnnexB.h"

namespace VQClient {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendWithStartCode(VQP::Bytes& out, VQP::ByteView nal) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal.begin(), nal.end());
}

// Reads `count` parameter sets of 2-byte length + bytes from `r` at `at`.
bool readSets(VQP::ByteView r, size_t& at, size_t count, std::vector<VQP::Bytes>& out) {
    // On success `at` stands just behind the last set, where the caller goes on reading. On
    // failure `out` may hold the sets read so far; parseAvcC drops them with its config.
    for (size_t i = 0; i < count; ++i) {
        if (at + 2 > r.size()) return false;
        const size_t length = VQP::u16BE(r, at);
        at += 2;
        if (length == 0 || at + length > r.size()) return false;
        out.emplace_back(r.begin() + at, r.begin() + at + length);
        at += length;
    }
    return true;
}

}  // namespace

Expected<AvcConfig> parseAvcC(VQP::ByteView r) {
    using E = Expected<AvcConfig>;
    if (r.size() < 7) return E::failure("avcC record under 7B");
    if (r[0] != 1) return E::failure("avcC version is not 1");
    AvcConfig config;
    config.profile = r[1];
    config.level = r[3];
    // The low two bits hold the size minus one: 0xff gives 3 + 1 = 4.
    config.nalLengthSize = static_cast<uint8_t>((r[4] & 0x03) + 1);
    if (config.nalLengthSize == 3) return E::failure("avcC NAL length size 3 is not allowed");
    size_t at = 6;
    // The low five bits count the SPS: 0xe1 gives 1.
    if (!readSets(r, at, r[5] & 0x1f, config.sps)) return E::failure("avcC SPS list truncated");
    if (at >= r.size()) return E::failure("avcC without PPS count");
    const size_t ppsCount = r[at++];
    if (!readSets(r, at, ppsCount, config.pps)) return E::failure("avcC PPS list truncated");
    // High-profile records may carry chroma and bit-depth fields after the PPS; not needed.
    if (config.sps.empty() || config.pps.empty()) return E::failure("avcC without SPS or PPS");
    return config;
}

VQP::Bytes parameterSetsAnnexB(const AvcConfig& config) {
    VQP::Bytes out;
    for (const auto& sps : config.sps) appendWithStartCode(out, sps);
    for (const auto& pps : config.pps) appendWithStartCode(out, pps);
    return out;
}

Expected<void> appendAnnexB(VQP::ByteView nals, uint8_t nalLengthSize, VQP::Bytes& out) {
    if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4)
        return Failure{"NAL length size " + std::to_string(nalLengthSize)};
    // Built aside so that a bad length late in the payload leaves `out` untouched.
    VQP::Bytes converted;
    converted.reserve(nals.size() + nals.size() / 64 + 8);
    size_t at = 0;
    while (at < nals.size()) {
        if (at + nalLengthSize > nals.size())
            return Failure{"trailing bytes shorter than a NAL length"};
        size_t length = 0;
        // Big-endian: the bytes 00 00 01 02 give 258.
        for (size_t i = 0; i < nalLengthSize; ++i) length = (length << 8) | nals[at + i];
        at += nalLengthSize;
        if (length == 0) return Failure{"empty NAL unit"};
        // `at` cannot exceed the size here, so the subtraction does not wrap.
        if (length > nals.size() - at) return Failure{"NAL length runs past the payload"};
        appendWithStartCode(converted, nals.subspan(at, length));
        at += length;
    }
    out.insert(out.end(), converted.begin(), converted.end());
    return {};
}

}  // namespace VQClient
