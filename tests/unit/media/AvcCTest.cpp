/*
 * Checks the AvcC functions that work on H.264 NAL units: building an avcC record from parameter
 * sets, splitting a length-prefixed access unit into parameter sets and remaining units, and
 * recognising x264's version SEI, which the split leaves out. The helpers build inputs and
 * expected bytes by hand, so results are compared byte for byte. A unit's type is the low five
 * bits of its first byte: 0x67 is type 7, an SPS, and 0x68 is type 8, a PPS.
 */
#include <gtest/gtest.h>

#include "media/AvcC.h"

using VQP::Bytes;
using VQP::ByteView;

namespace {

std::optional<Bytes> record(const std::vector<Bytes>& sets) {
    // The views only point into sets, which outlives the call; the returned record owns its bytes.
    std::vector<ByteView> views(sets.begin(), sets.end());
    return AvcC::extractAvcCConfig(views);
}

Bytes lengthPrefixed(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& nal : nals) {
        // Four length bytes, highest first, then the NAL unit: kPps becomes 00 00 00 04 68 ee 3c
        // 80.
        VQP::appendU32BE(out, static_cast<uint32_t>(nal.size()));
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// x264's identification SEI: user data unregistered with its UUID and text.
Bytes versionSei(size_t textSize = 40) {
    Bytes text = {'x', '2', '6', '4', ' ', '-', ' ', 'c', 'o', 'r', 'e', ' ', '1', '6', '4'};
    text.resize(textSize, 'o');
    size_t payload = 16 + text.size();
    Bytes sei = {0x06, 0x05};
    // Sizes from 255 up are written as 0xff bytes plus a remainder. The default text gives 56, the
    // single byte 0x38; a text of 600 gives 616, written ff ff 6a. The last byte is needed even
    // when the remainder is 0.
    for (; payload >= 255; payload -= 255) sei.push_back(0xff);
    sei.push_back(static_cast<uint8_t>(payload));
    Bytes uuid = {0xdc, 0x45, 0xe9, 0xbd, 0xe6, 0xd9, 0x48, 0xb7,
                  0x96, 0x2c, 0xd8, 0x20, 0xd9, 0x23, 0xee, 0xef};
    sei.insert(sei.end(), uuid.begin(), uuid.end());
    sei.insert(sei.end(), text.begin(), text.end());
    sei.push_back(0x80);  // rbsp trailing bits
    return sei;
}

const Bytes kSps = {0x67, 0x4d, 0x00, 0x1f, 0xaa, 0xbb};
const Bytes kPps = {0x68, 0xee, 0x3c, 0x80};

TEST(ExtractAvcCConfig, BuildsTheShortRecordFromOneSpsAndOnePps) {
    // Bytes 1 to 3 repeat the three SPS bytes after its header. The low two bits of 0xff say that
    // NAL lengths take 4 bytes, 0xe1 is 0xe0 plus one SPS, and each set follows its own two-byte
    // length.
    Bytes expected = {0x01, 0x4d, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x06, 0x67, 0x4d, 0x00,
                      0x1f, 0xaa, 0xbb, 0x01, 0x00, 0x04, 0x68, 0xee, 0x3c, 0x80};
    EXPECT_EQ(record({kSps, kPps}), expected);
    // Order of arrival does not matter: SPS first in the record.
    EXPECT_EQ(record({kPps, kSps}), expected);
}

TEST(ExtractAvcCConfig, KeepsEverySetInOrderAndCountsThem) {
    Bytes sps2 = {0x27, 0x64, 0x00, 0x28, 0x01};  // nal_ref_idc 1, still type 7
    Bytes pps2 = {0x28, 0x01};
    auto avcc = record({kSps, kPps, sps2, pps2});
    ASSERT_TRUE(avcc);
    // 0xe2 counts two SPS and the later 0x02 two PPS. The profile bytes still come from the first
    // SPS, not from sps2.
    Bytes expected = {0x01, 0x4d, 0x00, 0x1f, 0xff, 0xe2, 0x00, 0x06, 0x67, 0x4d, 0x00,
                      0x1f, 0xaa, 0xbb, 0x00, 0x05, 0x27, 0x64, 0x00, 0x28, 0x01, 0x02,
                      0x00, 0x04, 0x68, 0xee, 0x3c, 0x80, 0x00, 0x02, 0x28, 0x01};
    EXPECT_EQ(*avcc, expected);
}

TEST(ExtractAvcCConfig, SkipsEmptySetsAndOtherNalTypes) {
    Bytes spsExtension = {0x6d, 0x01, 0x02, 0x03};  // type 13
    Bytes expected = *record({kSps, kPps});
    // A skipped set must leave no trace, neither in the counts nor as a zero length.
    EXPECT_EQ(record({kSps, spsExtension, Bytes{}, kPps}), expected);
}

TEST(ExtractAvcCConfig, GivesNothingWithoutACompleteSet) {
    struct Case {
        const char* name;
        std::vector<Bytes> sets;
    };
    // An SPS needs at least 4 bytes, because its bytes 1 to 3 are copied into the record's header.
    const Case cases[] = {
        {"no sets", {}},
        {"only one set", {kSps}},
        {"no pps", {kSps, kSps}},
        {"no sps", {kPps, kPps}},
        {"pps beside an empty set", {kPps, Bytes{}}},
        {"first sps 3 bytes", {{0x67, 0x4d, 0x00}, kPps}},
        {"sps extension is no sps", {{0x6d, 0x4d, 0x00, 0x1f}, kPps}},
    };
    for (const Case& c : cases) EXPECT_EQ(record(c.sets), std::nullopt) << c.name;
}

TEST(ExtractAvcCConfig, RejectsWhatTheRecordCannotHold) {
    // A set's length has 16 bits, so 65535 bytes still fit, shown as ff ff at offsets 6 and 7, and
    // 65536 do not.
    Bytes bigSps = kSps;
    bigSps.resize(65535, 0x11);
    auto fits = record({bigSps, kPps});
    ASSERT_TRUE(fits);
    EXPECT_EQ((*fits)[6], 0xff);
    EXPECT_EQ((*fits)[7], 0xff);
    bigSps.push_back(0x11);
    EXPECT_EQ(record({bigSps, kPps}), std::nullopt);

    Bytes bigPps = kPps;
    bigPps.resize(65536, 0x22);
    EXPECT_EQ(record({kSps, bigPps}), std::nullopt);

    // The SPS count has five bits, so 31 is the limit; the PPS count further down has a whole byte
    // and stops at 255.
    std::vector<Bytes> sets(31, kSps);
    sets.push_back(kPps);
    auto many = record(sets);
    ASSERT_TRUE(many);
    EXPECT_EQ((*many)[5], 0xff);  // 0xe0 | 31
    sets.push_back(kSps);
    EXPECT_EQ(record(sets), std::nullopt);

    std::vector<Bytes> ppsSets(255, kPps);
    ppsSets.push_back(kSps);
    EXPECT_TRUE(record(ppsSets));
    ppsSets.push_back(kPps);
    EXPECT_EQ(record(ppsSets), std::nullopt);
}

TEST(SplitAccessUnit, SeparatesParameterSetsAndDropsTheVersionSei) {
    Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
    Bytes otherSei = {0x06, 0x01, 0x01, 0x42, 0x80};  // picture timing: kept
    Bytes input = lengthPrefixed({kSps, kPps, versionSei(), otherSei, idr});
    auto parts = AvcC::splitAccessUnit(input);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->parameterSets.size(), 2u);
    EXPECT_EQ(Bytes(parts->parameterSets[0].begin(), parts->parameterSets[0].end()), kSps);
    EXPECT_EQ(Bytes(parts->parameterSets[1].begin(), parts->parameterSets[1].end()), kPps);
    EXPECT_EQ(parts->nals, lengthPrefixed({otherSei, idr}));

    // With room for the message headers in front: zeros, then the same bytes.
    auto roomy = AvcC::splitAccessUnit(input, 25);
    ASSERT_TRUE(roomy);
    Bytes expected(25, 0);
    Bytes kept = lengthPrefixed({otherSei, idr});
    expected.insert(expected.end(), kept.begin(), kept.end());
    EXPECT_EQ(roomy->nals, expected);
}

TEST(SplitAccessUnit, EdgeCasesOfTheLengthPrefix) {
    Bytes slice = {0x41, 0x9a, 0x02};
    struct Case {
        const char* name;
        Bytes input;
        bool valid;
    };
    Bytes exact = lengthPrefixed({slice});
    Bytes overrun = exact;
    overrun[3] = 4;  // one byte more than there is
    Bytes trailing = exact;
    trailing.insert(trailing.end(), {0x00, 0x00, 0x00});  // a length field cut short
    const Case cases[] = {
        {"empty input", {}, true},
        {"exact fit", exact, true},
        {"length past the end", overrun, false},
        {"truncated length field", trailing, false},
        {"zero length", {0x00, 0x00, 0x00, 0x00}, false},
        {"huge length", {0xff, 0xff, 0xff, 0xff, 0x41}, false},
        {"only a length", {0x00, 0x00, 0x00, 0x01}, false},
    };
    for (const Case& c : cases) {
        auto parts = AvcC::splitAccessUnit(c.input);
        EXPECT_EQ(parts.has_value(), c.valid) << c.name;
        if (parts && c.valid) {
            // The slice is type 1, neither a parameter set nor an SEI, so nothing is taken out and
            // the output equals the input.
            EXPECT_EQ(parts->nals, c.input) << c.name;
        }
    }
}

TEST(IsEncoderVersionSei, RecognisesOnlyX264Identification) {
    EXPECT_TRUE(AvcC::isEncoderVersionSei(versionSei()));
    EXPECT_TRUE(AvcC::isEncoderVersionSei(versionSei(600)));  // size written with 0xFF bytes

    Bytes otherText = versionSei();
    // Offset 19 is the first text character, after two type bytes, one size byte and the 16-byte
    // UUID. A matching UUID alone is not enough.
    otherText[3 + 16] = 'X';  // user data from someone else
    EXPECT_FALSE(AvcC::isEncoderVersionSei(otherText));
    Bytes otherType = versionSei();
    otherType[1] = 0x04;  // registered user data
    EXPECT_FALSE(AvcC::isEncoderVersionSei(otherType));
    Bytes cut = versionSei();
    // Only the first letter of the text remains, while the size byte still promises 56 bytes.
    cut.resize(20);
    EXPECT_FALSE(AvcC::isEncoderVersionSei(cut));
    // A 0xff byte means the payload type continues in the next byte, so the data ends here before
    // the type does.
    EXPECT_FALSE(AvcC::isEncoderVersionSei(Bytes{0x06, 0xff, 0xff}));
    EXPECT_FALSE(AvcC::isEncoderVersionSei(Bytes{}));
    Bytes slice = versionSei();
    slice[0] = 0x01;
    EXPECT_FALSE(AvcC::isEncoderVersionSei(slice));
}

}  // namespace
