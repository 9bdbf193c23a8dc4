/*
 * Covers the path from received media payloads to a playable H.264 stream, plus the small audio,
 * display and cursor messages. A video configuration carries an avcC record, whose parameter sets
 * are written out with start codes and whose length size tells how to split later frames. Each
 * video payload then gives a timestamp, a key flag and length-prefixed NAL units that appendAnnexB
 * rewrites. The helpers build valid input, and the failure tests damage it in one place at a time.
 */
#include <gtest/gtest.h>

#include "client/AnnexB.h"
#include "client/Hex.h"
#include "client/MediaMessages.h"

using namespace VQClient;

namespace {

// Parameter sets shaped like a Main-profile SPS (0x67) and its PPS (0x68).
const VQP::Bytes kSps = *hexDecode("674d401fec0280b7fe5c05a808080a000007d200017700478c1944");
const VQP::Bytes kPps = *hexDecode("68ebecb22c");

VQP::Bytes avcC() {
    // The bytes are version 1, profile, compatibility, level, then two packed fields. The low two
    // bits of 0xff are 3, meaning 4-byte NAL lengths, and the low five bits of 0xe1 mean one SPS.
    VQP::Bytes r = {0x01, 0x4d, 0x40, 0x1f, 0xff, 0xe1};
    VQP::appendU16BE(r, static_cast<uint16_t>(kSps.size()));
    r.insert(r.end(), kSps.begin(), kSps.end());
    // The number of PPS entries, a whole byte unlike the packed SPS count.
    r.push_back(0x01);
    VQP::appendU16BE(r, static_cast<uint16_t>(kPps.size()));
    r.insert(r.end(), kPps.begin(), kPps.end());
    return r;
}

// Writes each NAL behind a 4-byte big-endian length, the form the record from avcC announces.
VQP::Bytes lengthPrefixed(std::initializer_list<VQP::Bytes> nals) {
    VQP::Bytes out;
    for (const auto& nal : nals) {
        VQP::appendU32BE(out, static_cast<uint32_t>(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

}  // namespace

TEST(AnnexB, ParameterSetsFromAvcCGetStartCodes) {
    auto config = parseAvcC(avcC());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->profile, 0x4d);
    EXPECT_EQ(config->level, 0x1f);
    EXPECT_EQ(config->nalLengthSize, 4);
    // The SPS must come before the PPS, since the PPS refers to it.
    VQP::Bytes expected = {0, 0, 0, 1};
    expected.insert(expected.end(), kSps.begin(), kSps.end());
    expected.insert(expected.end(), {0, 0, 0, 1});
    expected.insert(expected.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(parameterSetsAnnexB(*config), expected);
}

TEST(AnnexB, VideoPayloadNalsBecomeStartCodedUnits) {
    // A VIDEO payload of a keyframe at 2.5 s: pts, key byte, an SEI and an IDR slice.
    VQP::Bytes payload = *hexDecode("00000000002625a001");
    const VQP::Bytes sei = {0x06, 0x05, 0x01, 0xaa, 0x80};
    const VQP::Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x33};  // 00 00 01 inside stays
    const VQP::Bytes nals = lengthPrefixed({sei, idr});
    payload.insert(payload.end(), nals.begin(), nals.end());

    auto frame = parseVideo(payload);
    ASSERT_TRUE(frame) << frame.error();
    // The first eight payload bytes are the timestamp: 0x2625a0 is 2,500,000 microseconds.
    EXPECT_EQ(frame->ptsMicros, 2500000u);
    EXPECT_TRUE(frame->keyframe);
    // The existing byte shows that output is appended and earlier content is kept.
    VQP::Bytes out = {0xee};
    ASSERT_EQ(appendAnnexB(frame->nals, 4, out).error(), "");
    EXPECT_EQ(hexEncode(out),
              "ee"
              "00000001"
              "060501aa80"
              "00000001"
              "65888400000133");
}

TEST(AnnexB, MalformedNalListsAppendNothing) {
    struct Case {
        const char* what;
        VQP::Bytes nals;
        uint8_t lengthSize;
        std::string error;
    };
    // The first case states 5 bytes but has 3. In the third, a complete NAL precedes the broken
    // part. With ffffffff, a 32-bit sum of 4 + length would wrap to 3 and seem to fit, so the
    // bound check must not overflow.
    const Case cases[] = {
        {"length past the end", *hexDecode("0000000565aabb"), 4,
         "NAL length runs past the payload"},
        {"empty NAL", *hexDecode("00000000"), 4, "empty NAL unit"},
        {"two bytes of a length left",
         *hexDecode("0000000165"
                    "0000"),
         4, "trailing bytes shorter than a NAL length"},
        {"huge length", *hexDecode("ffffffff65"), 4, "NAL length runs past the payload"},
        {"no such length size", *hexDecode("000165"), 3, "NAL length size 3"},
    };
    for (const auto& c : cases) {
        VQP::Bytes out = {1, 2};
        EXPECT_EQ(appendAnnexB(c.nals, c.lengthSize, out).error(), c.error) << c.what;
        // The output is unchanged even where the first NAL was good, so a caller never gets half a
        // frame.
        EXPECT_EQ(out, (VQP::Bytes{1, 2})) << c.what;
    }
}

TEST(AnnexB, TwoByteLengthsFollowTheRecord) {
    VQP::Bytes out;
    // The input lengths are two bytes wide (0002, then 0001), but the start codes written are
    // still four bytes.
    ASSERT_EQ(appendAnnexB(*hexDecode("000241420001ff"), 2, out).error(), "");
    EXPECT_EQ(hexEncode(out),
              "000000014142"
              "00000001ff");
}

TEST(AnnexB, MalformedAvcCRecords) {
    const VQP::Bytes good = avcC();
    // Returns a copy with one byte replaced, leaving the good record intact for the other cases.
    auto mutated = [&](size_t at, uint8_t value) {
        auto r = good;
        r[at] = value;
        return r;
    };
    struct Case {
        const char* what;
        VQP::Bytes record;
    };
    // The edits target known offsets: 0xfe at 4 has low bits 2, meaning length size 3; 0xe0 at 5
    // counts zero SPS; 0x7f at 6 raises the SPS length above 32,000. Cutting at 8 plus the SPS
    // size ends the record just before the PPS count.
    const Case cases[] = {
        {"too short", VQP::Bytes(good.begin(), good.begin() + 6)},
        {"version 0", mutated(0, 0)},
        {"NAL length size 3", mutated(4, 0xfe)},
        {"no SPS", mutated(5, 0xe0)},
        {"SPS length past the end", mutated(6, 0x7f)},
        {"PPS cut", VQP::Bytes(good.begin(), good.end() - 1)},
        {"no PPS count", VQP::Bytes(good.begin(), good.begin() + 8 + kSps.size())},
    };
    for (const auto& c : cases) EXPECT_FALSE(parseAvcC(c.record)) << c.what;
}

TEST(MediaMessages, VideoConfigEnvelope) {
    VQP::Bytes record = avcC();
    // The envelope is one leading byte, a 16-bit big-endian record length and the record.
    VQP::Bytes payload = {0x01};
    VQP::appendU16BE(payload, static_cast<uint16_t>(record.size()));
    payload.insert(payload.end(), record.begin(), record.end());
    auto parsed = parseVideoConfig(payload);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(VQP::Bytes(parsed->begin(), parsed->end()), record);
    // A byte beyond the stated length is refused.
    payload.push_back(0);
    EXPECT_FALSE(parseVideoConfig(payload));
    // Restores the valid length so that only the changed first byte can cause the next refusal.
    payload.pop_back();
    payload[0] = 0x02;
    EXPECT_FALSE(parseVideoConfig(payload));
}

TEST(MediaMessages, AudioConfigAcceptsOnlyFloat32MonoOrStereo) {
    // The fields are a 32-bit rate (0xbb80 is 48000), channels, bits per sample (0x20 is 32) and a
    // float flag.
    EXPECT_EQ(*parseAudioConfig(*hexDecode("0000bb80022001")), (AudioConfig{48000, 2, 32, true}));
    EXPECT_EQ(parseAudioConfig(*hexDecode("00003e80012001"))->channels, 1);
    // One fault each: three channels, 16 bits, not float, a rate of zero, and a missing last byte.
    for (const char* bad :
         {"0000bb80032001", "0000bb80021001", "0000bb80022000", "00000000022001", "0000bb800220"}) {
        EXPECT_FALSE(parseAudioConfig(*hexDecode(bad))) << bad;
    }
}

TEST(MediaMessages, DisplayInfoAndCursorShape) {
    // The count comes first, then the index.
    auto info = parseDisplayInfo(VQP::Bytes{2, 1});
    ASSERT_TRUE(info);
    EXPECT_EQ(info->count, 2);
    EXPECT_EQ(info->index, 1);
    EXPECT_FALSE(parseDisplayInfo(VQP::Bytes{1}));
    EXPECT_EQ(parseCursorShape(VQP::Bytes{1})->shape, VQP::CursorShape::iBeam);
    // An unknown shape number still parses but leaves the shape empty; only a payload without its
    // byte, as on the next line, is an error.
    EXPECT_FALSE(parseCursorShape(VQP::Bytes{12})->shape);
    EXPECT_FALSE(parseCursorShape(VQP::Bytes{}));
}

TEST(MediaMessages, LatencyOnlyForMonotonicLookingPts) {
    const uint64_t now = 500'000'000'000;  // an uptime of about six days, in microseconds
    EXPECT_EQ(latencyMicros(now - 12'000, now), 12'000);
    // Zero is a real latency and must differ from "no latency known".
    EXPECT_EQ(latencyMicros(now, now), 0);
    EXPECT_FALSE(latencyMicros(now + 1, now));           // from the future: another clock
    EXPECT_FALSE(latencyMicros(now - 10'000'001, now));  // too old to be this host's clock
    EXPECT_FALSE(latencyMicros(33'333, now));            // test pattern: frame 1 at 30 fps
}
