/*
 * Pins the wire format byte by byte: frames built by encodeFrame, headers read by parseHeader, and
 * the small readers and appenders for numbers. Literal byte arrays fix the layout, and a round
 * trip shows that both directions agree on it. parseHeader yields either a Header or a
 * DecodeError, and the error cases also fix which check wins when several would fail. The last
 * tests cover the error texts, the accepted ranges of the raw enum values and their names. A
 * failure here means that peers built earlier may no longer understand the bytes.
 */
#include <gtest/gtest.h>

#include "protocol/Protocol.h"

using namespace VQP;

namespace {

// A 16-byte header: four magic bytes, version, type, two flag bytes, then sequence 7 and length
// 0xffffffff, both big-endian. The defaults are valid, so a test spoils only the field it is
// about.
Bytes header(uint8_t type, uint8_t version = 1, uint8_t magic3 = 0) {
    return {0x56, 0x51, 0x32, magic3, version, type, 0, 0, 0, 0, 0, 7, 0xff, 0xff, 0xff, 0xff};
}

}  // namespace

TEST(EncodeFrame, PongWithEmptyPayloadIsExactly16Bytes) {
    Bytes expected = {0x56, 0x51, 0x32, 0x00, 0x01, 0x31, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(encodeFrame(MsgType::pong, 1, {}, 0), expected);
}

TEST(EncodeFrame, VideoCarriesFlagsSeqLengthAndPayload) {
    Bytes payload = {0xaa, 0xbb, 0xcc};
    // 16909060 is 0x01020304: four different bytes, so a wrong byte order would show in the tail
    // below.
    Bytes frame = encodeFrame(MsgType::video, 16909060, payload, kFlagKeyframe);
    ASSERT_EQ(frame.size(), 19u);
    // From offset 6 on: flags 00 02, the sequence, length 3, then the three payload bytes. The
    // type at offset 5 is checked on its own.
    Bytes tail(frame.begin() + 6, frame.end());
    EXPECT_EQ(tail, (Bytes{0x00, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x03, 0xaa, 0xbb,
                           0xcc}));
    EXPECT_EQ(frame[5], 0x11);
}

TEST(EncodeFrame, RoundTripsThroughParseHeader) {
    Bytes payload(1000, 0x5a);
    // The sequence number is above the signed 32-bit range, so it survives only if it is handled
    // as unsigned throughout.
    Bytes frame = encodeFrame(MsgType::clipboardText, 0xfffffffe, payload, 0x1234);
    auto parsed = parseHeader(frame);
    ASSERT_TRUE(std::holds_alternative<Header>(parsed));
    EXPECT_EQ(std::get<Header>(parsed), (Header{MsgType::clipboardText, 0x1234, 0xfffffffe, 1000}));
    EXPECT_EQ(frame.capacity(), frame.size());  // one allocation of the final size
}

TEST(ParseHeader, ErrorsInCheckOrder) {
    using Kind = DecodeError::Kind;
    struct Case {
        const char* what;
        Bytes bytes;
        DecodeError expected;
    };
    // This header has both a wrong magic and an unknown type, which shows that the magic is
    // checked first.
    Bytes bad = header(0x08);
    bad[0] = 'X';
    // The order is length, magic, version, type. Version 0 with type 0x00 must therefore report
    // the version. Only unknownType carries a raw value, the type byte that was refused.
    const Case cases[] = {
        {"15 bytes", Bytes(15, 0), {Kind::truncated}},
        {"empty", {}, {Kind::truncated}},
        {"byte 3 not zero", header(0x01, 1, 0x01), {Kind::magicMismatch}},
        {"bad magic beats bad type", bad, {Kind::magicMismatch}},
        {"version 2", header(0x01, 2), {Kind::versionMismatch}},
        {"version 0 before type", header(0x00, 0), {Kind::versionMismatch}},
        {"type 0x08", header(0x08), {Kind::unknownType, 8}},
        {"type 0x00", header(0x00), {Kind::unknownType, 0}},
        {"type 0x32", header(0x32), {Kind::unknownType, 0x32}},
    };
    for (const auto& c : cases) {
        auto parsed = parseHeader(c.bytes);
        ASSERT_TRUE(std::holds_alternative<DecodeError>(parsed)) << c.what;
        EXPECT_EQ(std::get<DecodeError>(parsed), c.expected) << c.what;
    }
}

TEST(ParseHeader, ByeAndLargeLengthParse) {
    // The length field claims nearly 4 GiB while no payload follows. Parsing accepts it as it
    // stands, so a limit on the length has to be applied after parseHeader.
    auto parsed = parseHeader(header(0xff));
    ASSERT_TRUE(std::holds_alternative<Header>(parsed));
    EXPECT_EQ(std::get<Header>(parsed).type, MsgType::bye);
    EXPECT_EQ(std::get<Header>(parsed).length, 0xffffffffu);
    EXPECT_EQ(std::get<Header>(parsed).seq, 7u);
}

TEST(ParseHeader, EveryRawTypeEitherParsesOrIsUnknown) {
    int known = 0;
    // Going through all 256 values catches a type that parses but has no name, and an error that
    // reports the wrong raw byte.
    for (int raw = 0; raw < 256; ++raw) {
        auto parsed = parseHeader(header(static_cast<uint8_t>(raw)));
        if (auto* h = std::get_if<Header>(&parsed)) {
            ++known;
            EXPECT_EQ(static_cast<int>(h->type), raw);
            EXPECT_NE(name(h->type), "?");
        } else {
            EXPECT_EQ(std::get<DecodeError>(parsed).rawType, raw);
        }
    }
    // Adding or removing a message type means changing this count on purpose.
    EXPECT_EQ(known, 29);
}

TEST(DecodeError, Descriptions) {
    using Kind = DecodeError::Kind;
    // The raw type is printed in decimal: 0x42 is 66.
    EXPECT_EQ((DecodeError{Kind::unknownType, 0x42}).description(), "unknownType(66)");
    EXPECT_EQ((DecodeError{Kind::magicMismatch}).description(), "magicMismatch");
    EXPECT_EQ((DecodeError{Kind::versionMismatch}).description(), "versionMismatch");
    EXPECT_EQ((DecodeError{Kind::truncated}).description(), "truncated");
}

TEST(ByteReaders, ReadAtOffsets) {
    Bytes b = {0x00, 0x00, 0x80, 0x3f, 0xff, 0xff, 0xff, 0xfe};
    // Floats are little-endian, unlike the integers: 00 00 80 3f reads as 0x3f800000, which is
    // 1.0.
    EXPECT_EQ(f32LE(b, 0), 1.0f);
    EXPECT_EQ(u32BE(b, 4), 4294967294u);
    // An odd offset: bytes 3 and 4 are 3f and ff, so the readers must not depend on alignment.
    EXPECT_EQ(u16BE(b, 3), 0x3fff);
    Bytes out;
    appendU16BE(out, 0xbeef);
    appendU32BE(out, 0x01020304);
    appendF32LE(out, 1.0f);
    EXPECT_EQ(out, (Bytes{0xbe, 0xef, 1, 2, 3, 4, 0x00, 0x00, 0x80, 0x3f}));
}

TEST(WireEnums, ConstructionFromRaw) {
    // Each enum is probed at the edges of its range: reasons end at 4, shapes run from 0 to 11,
    // commands from 1 to 3. Zero is valid only for the cursor shape.
    EXPECT_FALSE(pairFailReasonFromRaw(0));
    EXPECT_EQ(pairFailReasonFromRaw(4), PairFailReason::expired);
    EXPECT_FALSE(pairFailReasonFromRaw(5));
    EXPECT_EQ(cursorShapeFromRaw(0), CursorShape::arrow);
    EXPECT_EQ(cursorShapeFromRaw(11), CursorShape::wait);
    EXPECT_FALSE(cursorShapeFromRaw(12));
    EXPECT_FALSE(remoteCommandFromRaw(0));
    EXPECT_EQ(remoteCommandFromRaw(3), RemoteCommand::screenSaver);
    EXPECT_FALSE(remoteCommandFromRaw(4));
    EXPECT_FALSE(remoteCommandFromRaw(255));
    EXPECT_EQ(name(MsgType::clipboardImage), "clipboardImage");
    EXPECT_EQ(name(ByeReason::protocolErr), "protocolErr");
    EXPECT_EQ(name(PairFailReason::noActivePIN), "noActivePIN");
}
